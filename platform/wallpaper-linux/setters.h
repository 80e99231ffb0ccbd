#pragma once

// One setter per way a Linux desktop keeps its wallpaper. Each only tries; its
// Error says why nothing was set, for the choice of a fallback and nothing else.

#include <string>

#include "../error.h"

// GSettings: the GNOME family's picture-uri and picture-uri-dark, Cinnamon's
// picture-uri, MATE's picture-filename. Error where the schema is not installed.
Error setGnomeWallpaper(const std::string& absolutePath);
Error setCinnamonWallpaper(const std::string& absolutePath);
Error setMateWallpaper(const std::string& absolutePath);

// The session bus: xfconf's channel xfce4-desktop, the Plasma shell's script
// interface, and the freedesktop wallpaper portal (Error where no portal took
// the request).
Error setXfceWallpaper(const std::string& absolutePath);
Error setPlasmaWallpaper(const std::string& absolutePath);
Error setPortalWallpaper(const std::string& absolutePath);

// LXQt: pcmanfm-qt --set-wallpaper.
Error setLxqtWallpaper(const std::string& absolutePath);

// pcmanfm's desktop (LXDE's, or any session's): pcmanfm --set-wallpaper, only
// where a pcmanfm desktop runs on the X display in DISPLAY, or Raspberry Pi
// OS's pcmanfm draws it on Wayland in this session. Error where none does, or
// pcmanfm failed or had to be killed.
Error setPcmanfmWallpaper(const std::string& absolutePath);

// sway: the command "output * bg PATH fill" over the IPC socket named by
// SWAYSOCK. Error where sway is not reached or refuses the command (it takes
// a file it cannot read without complaint).
Error setSwayWallpaper(const std::string& absolutePath);

// Bare X11 window managers: the first installed of feh, xwallpaper and
// hsetroot paints the root window. Error where none is installed or it failed.
Error setX11RootWallpaper(const std::string& absolutePath);
