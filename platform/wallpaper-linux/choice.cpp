#include "choice.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct DesktopName {
    std::string_view name;
    Desktop desktop;
};

// Names as desktops put them in XDG_CURRENT_DESKTOP and DESKTOP_SESSION, in
// lower case. The GNOME family all keep the wallpaper in GNOME's own keys.
constexpr DesktopName desktopNames[] = {
    {"gnome", Desktop::gnome},         {"gnome-classic", Desktop::gnome},  {"gnome-flashback", Desktop::gnome},
    {"gnome-xorg", Desktop::gnome},    {"gnome-wayland", Desktop::gnome},  {"unity", Desktop::gnome},
    {"ubuntu", Desktop::gnome},        {"ubuntu-xorg", Desktop::gnome},    {"ubuntu-wayland", Desktop::gnome},
    {"budgie", Desktop::gnome},        {"budgie-desktop", Desktop::gnome}, {"pantheon", Desktop::gnome},
    {"pop", Desktop::gnome},           {"cinnamon", Desktop::cinnamon},    {"x-cinnamon", Desktop::cinnamon},
    {"cinnamon2d", Desktop::cinnamon}, {"mate", Desktop::mate},            {"xfce", Desktop::xfce},
    {"xubuntu", Desktop::xfce},        {"kde", Desktop::kde},              {"plasma", Desktop::kde},
    {"plasmawayland", Desktop::kde},   {"plasmax11", Desktop::kde},        {"lxqt", Desktop::lxqt},
    {"lubuntu", Desktop::lxqt},        {"lxde", Desktop::lxde},
};

// Raspberry Pi OS names its sessions LXDE-pi, LXDE-pi-x, LXDE-pi-wayfire,
// LXDE-pi-labwc.
constexpr std::string_view lxdePi = "lxde-pi";

std::optional<Desktop> knownDesktop(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const DesktopName& known : desktopNames)
        if (known.name == lower) return known.desktop;
    if (lower.starts_with(lxdePi) && (lower.size() == lxdePi.size() || lower[lxdePi.size()] == '-'))
        return Desktop::lxde;
    return std::nullopt;
}

std::string_view viewOf(const char* value) {
    return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

Desktop desktopFromEnvironment(const EnvironmentLookup& lookup) {
    std::string_view current = viewOf(lookup("XDG_CURRENT_DESKTOP"));
    if (!current.empty()) {
        while (true) {
            std::size_t colon = current.find(':');
            if (auto desktop = knownDesktop(current.substr(0, colon))) return *desktop;
            if (colon == std::string_view::npos) return Desktop::other;
            current.remove_prefix(colon + 1);
        }
    }
    std::string_view session = viewOf(lookup("DESKTOP_SESSION"));
    if (std::size_t slash = session.rfind('/'); slash != std::string_view::npos) session.remove_prefix(slash + 1);
    return knownDesktop(session).value_or(Desktop::other);
}

std::vector<Fallback> otherSessionFallbacks(const EnvironmentLookup& lookup) {
    auto isSet = [&](const char* name) { return !viewOf(lookup(name)).empty(); };
    // The session's own way comes first, and the portal only after it:
    // Debian's only portal back end with a wallpaper, GNOME's, also answers
    // outside GNOME. There it changes GNOME's keys and reports success, or
    // takes the request and never answers, waiting for a permission dialog of
    // GNOME Shell; either would keep the session's own way from being tried.
    // sway (which also sets I3SOCK) is found by its socket. The X11 tools
    // paint the root window, which i3 and the other bare window managers
    // show; under a Wayland compositor the root window is XWayland's, which
    // nobody sees. GNOME's keys come last: a desktop of the GNOME family that
    // does not name itself may still read them.
    // pcmanfm's desktop, an X window or (Raspberry Pi OS's own pcmanfm) a
    // Wayland layer-shell surface, covers everything beneath it, the root
    // window and a compositor's own background alike; whether it runs is up
    // to its setter to find out.
    std::vector<Fallback> fallbacks;
    if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) fallbacks.push_back(Fallback::pcmanfm);
    if (isSet("SWAYSOCK")) fallbacks.push_back(Fallback::sway);
    if ((isSet("I3SOCK") && !isSet("SWAYSOCK")) || (isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")))
        fallbacks.push_back(Fallback::x11Root);
    fallbacks.push_back(Fallback::portal);
    fallbacks.push_back(Fallback::gnomeKeys);
    return fallbacks;
}
