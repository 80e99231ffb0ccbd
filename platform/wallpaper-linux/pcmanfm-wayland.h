#pragma once

#include <string>

// Whether a pcmanfm of this user draws the desktop on Wayland, in this
// session (the same XDG_RUNTIME_DIR and WAYLAND_DISPLAY), and is the one that
// listens at socketPath: the pcmanfm a later one started with that path
// would hand its command line to.
bool waylandPcmanfmDesktopRuns(const std::string& socketPath);
