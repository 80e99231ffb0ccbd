#pragma once

// The parts of the Linux wallpaper setter that decide what to do, kept apart
// from the parts that talk to the desktop so that they can be checked alone.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../error.h"
#include "../proxy.h"

// The desktops whose own wallpaper setting daywall knows how to change. LXDE
// (and the LXDE-pi-* sessions, pcmanfm's desktop on Wayfire or labwc) draws
// its desktop with pcmanfm, which any other session may run too: both take
// the ways of otherSessionFallbacks, pcmanfm's first.
enum class Desktop { gnome, cinnamon, mate, xfce, kde, lxqt, lxde, other };

// The desktop named by XDG_CURRENT_DESKTOP (a colon-separated list whose first
// known entry counts, case ignored), or, where that is unset or empty, by
// DESKTOP_SESSION (a session name, or the path of a session file).
Desktop desktopFromEnvironment(const EnvironmentLookup& lookup);

// The ways of setting the wallpaper of an LXDE session or of one that names no
// desktop daywall knows: pcmanfm's desktop, sway's IPC, an X11 tool that
// paints the root window, the freedesktop wallpaper portal, GNOME's keys.
enum class Fallback { pcmanfm, sway, x11Root, portal, gnomeKeys };

// The ways to try, in order until one works, for such a session: pcmanfm's
// desktop where DISPLAY is set (on X11, also under XWayland) or
// WAYLAND_DISPLAY (drawn on Wayland by Raspberry Pi OS's pcmanfm); sway
// where SWAYSOCK is set; the X11 tools where I3SOCK is set without SWAYSOCK
// (i3), or DISPLAY without WAYLAND_DISPLAY (an X11 session); then the portal,
// then GNOME's keys. Empty variables count as unset.
std::vector<Fallback> otherSessionFallbacks(const EnvironmentLookup& lookup);

// The name of the socket, in the user's runtime directory, through which a
// running pcmanfm takes the command lines of later ones on the X display
// named (DISPLAY: [host]:number[.screen]): "pcmanfm-socket-HOST-NUMBER";
// where DISPLAY is unset (a Wayland session without XWayland), pcmanfm's
// "pcmanfm-socket--0". Empty where the name is no X display.
std::string pcmanfmSocketName(const char* display);

// Whether a process's command line (/proc/PID/cmdline: its arguments, each
// ending in a NUL) is that of a pcmanfm started to draw the desktop: its
// program named pcmanfm, --desktop among its options.
bool pcmanfmDesktopCommandLine(std::string_view cmdline);

// The value of name in a process's environment (/proc/PID/environ: entries
// NAME=VALUE, each ending in a NUL); none where it is not there.
std::optional<std::string_view> environmentValue(std::string_view environ, std::string_view name);

// The inodes of the Unix sockets listening at path, from the table of
// /proc/net/unix.
std::vector<unsigned long> listeningUnixSockets(std::string_view table, std::string_view path);

// A file or directory an inotify instance watches: its inode and the device of
// its file system, major and minor.
struct WatchedInode {
    unsigned long inode;
    unsigned major;
    unsigned minor;
    bool operator==(const WatchedInode&) const = default;
};

// The watches of an inotify instance, from its /proc/PID/fdinfo/FD entry: a
// line "inotify wd:N ino:HEX sdev:HEX ..." each, sdev being the kernel's own
// number of the device (major above its 20 low bits, minor in them).
std::vector<WatchedInode> inotifyWatches(std::string_view fdinfo);

// The sway command that makes the image at absolutePath the background of
// every output, scaled to fill it. sway expands the path as a shell does
// (wordexp, command substitution included) after its own parser has split the
// command at blanks, ';' and ',' and replaced its $variables. So a backslash
// goes before every byte but letters, digits and "/._-", and a backslash of
// the path is written "\\" in double quotes: the variable replacement takes
// \\$name for an escaped backslash and a variable. An Error where the path
// holds a control character, which the command cannot carry.
std::pair<std::string, Error> swayBackgroundCommand(std::string_view absolutePath);

// A double-quoted JavaScript string literal whose value is the UTF-8 text, made
// of printable ASCII only: quotes, backslashes, angle brackets, line
// terminators and everything beyond ASCII are escapes, so nothing in the text
// can end the literal or read as markup. Bytes that are not UTF-8 become U+FFFD.
std::string javaScriptString(std::string_view utf8);

// The Plasma shell script that makes the image at imageUri the wallpaper of
// every desktop.
std::string plasmaWallpaperScript(std::string_view imageUri);

// Whether channel xfce4-desktop holds a .../last-image of a screen, monitor and
// workspace. A property of another shape names no backdrop that xfdesktop
// draws: /backdrop/screen0/monitor0/last-image, say, which older xfdesktops
// used and Debian's desktop-base still gives as a default.
bool xfceHoldsLastImage(const std::vector<std::string>& known);

// Of the xfconf properties that channel xfce4-desktop holds under /backdrop, the
// ones to set to the image: every .../last-image of a screen, monitor and
// workspace; where there is none yet, workspace 0 of each monitor the display
// shows, named as xfdesktop names it (monitorNames: the RandR output, "screen"
// under Xvfb, "HDMI-1" on hardware); where those are unknown too, the one of
// the first screen, monitor and workspace named there (screen 0, monitor 0,
// workspace 0 where none is).
std::vector<std::string> xfceImageProperties(const std::vector<std::string>& known,
                                             const std::vector<std::string>& monitorNames = {});
