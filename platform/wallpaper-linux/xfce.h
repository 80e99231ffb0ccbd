#pragma once

// Which xfconf properties the XFCE setter (xfce.cpp) writes, decided from what
// the channel holds, so that the choice can be checked without a desktop.

#include <string>
#include <vector>

// Whether channel xfce4-desktop holds a .../last-image of a screen, monitor and
// workspace. A property of another shape names no backdrop that xfdesktop
// draws: /backdrop/screen0/monitor0/last-image, say, which Debian's
// desktop-base gives as a default.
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
