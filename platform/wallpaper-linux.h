#pragma once

// The parts of the Linux wallpaper setter that decide what to do, kept apart
// from the parts that talk to the desktop so that they can be checked alone.

#include <string>
#include <string_view>
#include <vector>

#include "proxy.h"

// The desktops whose own wallpaper setting daywall knows how to change.
enum class Desktop { gnome, cinnamon, mate, xfce, kde, lxqt, other };

// The desktop named by XDG_CURRENT_DESKTOP (a colon-separated list whose first
// known entry counts, case ignored), or, where that is unset or empty, by
// DESKTOP_SESSION (a session name, or the path of a session file).
Desktop desktopFromEnvironment(const EnvironmentLookup& lookup);

// A double-quoted JavaScript string literal whose value is the UTF-8 text, made
// of printable ASCII only: quotes, backslashes, angle brackets, line
// terminators and everything beyond ASCII are escapes, so nothing in the text
// can end the literal or read as markup. Bytes that are not UTF-8 become U+FFFD.
std::string javaScriptString(std::string_view utf8);

// The Plasma shell script that makes the image at imageUri the wallpaper of
// every desktop.
std::string plasmaWallpaperScript(std::string_view imageUri);

// Of the xfconf properties that channel xfce4-desktop holds under /backdrop, the
// ones to set to the image: every .../last-image of a screen, monitor and
// workspace; where there is none yet, workspace 0 of each monitor the display
// shows, named as xfdesktop names it (monitorNames: the RandR output, "screen"
// under Xvfb, "HDMI-1" on hardware); where those are unknown too, the one of
// the first screen, monitor and workspace named there (screen 0, monitor 0,
// workspace 0 where none is).
std::vector<std::string> xfceImageProperties(const std::vector<std::string>& known,
                                             const std::vector<std::string>& monitorNames = {});
