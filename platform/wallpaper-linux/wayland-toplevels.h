#pragma once

#include <optional>
#include <string>
#include <vector>

struct WaylandWindow {
    std::string appId;
    std::string title;
    bool operator==(const WaylandWindow&) const = default;
};

// Every window (toplevel) on the Wayland display in WAYLAND_DISPLAY, as the
// compositor lists them to a task bar through wlr-foreign-toplevel-management
// (labwc, Wayfire, sway). None where the display cannot be reached within
// timeoutMs or does not list its windows.
std::optional<std::vector<WaylandWindow>> waylandWindows(int timeoutMs);
