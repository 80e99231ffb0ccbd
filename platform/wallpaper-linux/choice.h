#pragma once

// Which way of setting the wallpaper a Linux session gets, decided from its
// environment alone, so that the choice can be checked without a desktop.

#include <vector>

#include "../environment.h"

// The desktops whose own wallpaper setting daywall knows how to change. LXDE
// (and the LXDE-pi-* sessions, pcmanfm's desktop on Wayfire or labwc) draws
// its desktop with pcmanfm, which any other session may run too: both take
// the ways of otherSessionFallbacks.
enum class Desktop { gnome, cinnamon, mate, xfce, kde, lxqt, lxde, other };

// The desktop named by XDG_CURRENT_DESKTOP (a colon-separated list whose first
// known entry counts, case ignored), or, where that is unset or empty, by
// DESKTOP_SESSION (a session name, or the path of a session file).
Desktop desktopFromEnvironment(const EnvironmentLookup& lookup);

// The ways of setting the wallpaper of an LXDE session or of one that names no
// desktop daywall knows.
enum class Fallback {
    pcmanfm,  // pcmanfm's desktop
    sway,     // sway's IPC
    x11Root,  // an X11 tool that paints the root window
    portal,   // the freedesktop wallpaper portal
    gnomeKeys,
};

// The ways to try, in order until one works, for such a session: pcmanfm's
// desktop where DISPLAY is set (on X11, also under XWayland) or
// WAYLAND_DISPLAY (drawn on Wayland by Raspberry Pi OS's pcmanfm); sway
// where SWAYSOCK is set; the X11 tools where I3SOCK is set without SWAYSOCK
// (i3), or DISPLAY without WAYLAND_DISPLAY (an X11 session); then the portal,
// then GNOME's keys. Empty variables count as unset. (Why in this order:
// choice.cpp.)
std::vector<Fallback> otherSessionFallbacks(const EnvironmentLookup& lookup);
