#include "choice.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <tuple>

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

void appendUnicodeEscape(std::string& out, char16_t unit) {
    constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

struct BackdropSlot {
    long screen = 0;
    std::string monitor;
    long workspace = 0;
    std::string leaf;
};

std::optional<long> number(std::string_view digits) {
    long value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

std::optional<unsigned long long> hexNumber(std::string_view digits) {
    unsigned long long value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (err != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// Splits /backdrop/screenS/monitorM/workspaceW/leaf; xfdesktop names monitors
// by number or by output (monitorHDMI-1).
std::optional<BackdropSlot> backdropSlot(std::string_view property) {
    constexpr std::string_view root = "/backdrop/";
    if (!property.starts_with(root)) return std::nullopt;
    property.remove_prefix(root.size());
    std::vector<std::string_view> parts;
    while (!property.empty()) {
        std::size_t slash = property.find('/');
        parts.push_back(property.substr(0, slash));
        property = slash == std::string_view::npos ? std::string_view() : property.substr(slash + 1);
    }
    if (parts.size() != 4 || !parts[0].starts_with("screen") || !parts[1].starts_with("monitor") ||
        !parts[2].starts_with("workspace") || parts[1].size() == 7 || parts[3].empty())
        return std::nullopt;
    auto screen = number(parts[0].substr(6));
    auto workspace = number(parts[2].substr(9));
    if (!screen || !workspace) return std::nullopt;
    return BackdropSlot{*screen, std::string(parts[1].substr(7)), *workspace, std::string(parts[3])};
}

// Numbered monitors come first, in numeric order, then named ones by name.
auto slotOrder(const BackdropSlot& slot) {
    auto monitorNumber = number(slot.monitor);
    return std::make_tuple(slot.screen, !monitorNumber.has_value(), monitorNumber.value_or(0), slot.monitor,
                           slot.workspace);
}

// The entries of a /proc file whose entries each end in a NUL.
std::vector<std::string_view> nulTerminated(std::string_view text) {
    std::vector<std::string_view> entries;
    while (!text.empty()) {
        std::size_t end = text.find('\0');
        if (end == std::string_view::npos) break;
        entries.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return entries;
}

std::string lastImageProperty(const BackdropSlot& slot) {
    return "/backdrop/screen" + std::to_string(slot.screen) + "/monitor" + slot.monitor + "/workspace" +
           std::to_string(slot.workspace) + "/last-image";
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

std::string pcmanfmSocketName(const char* display) {
    if (display == nullptr) return "pcmanfm-socket--0";
    // As pcmanfm splits it: the host before the last ':', the number after
    // it read as atoi does (digits up to the screen's '.').
    std::string_view name(display);
    std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return {};
    std::string_view rest = name.substr(colon + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::string_view host = name.substr(0, colon);
    // A host with a '/' would name a file outside the runtime directory.
    if (digits == 0 || host.find('/') != std::string_view::npos) return {};
    return "pcmanfm-socket-" + std::string(host) + "-" +
           std::to_string(number(rest.substr(0, digits)).value_or(0));
}

bool pcmanfmDesktopCommandLine(std::string_view cmdline) {
    std::vector<std::string_view> arguments = nulTerminated(cmdline);
    if (arguments.empty()) return false;
    std::string_view program = arguments.front();
    if (std::size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (program != "pcmanfm") return false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // What follows "--" are files to open.
        if (arguments[i] == "--") return false;
        if (arguments[i] == "--desktop") return true;
    }
    return false;
}

std::optional<std::string_view> environmentValue(std::string_view environ, std::string_view name) {
    for (std::string_view entry : nulTerminated(environ))
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

std::vector<WatchedInode> inotifyWatches(std::string_view fdinfo) {
    std::vector<WatchedInode> watches;
    while (!fdinfo.empty()) {
        std::size_t end = fdinfo.find('\n');
        std::string_view line = fdinfo.substr(0, end);
        fdinfo.remove_prefix(end == std::string_view::npos ? fdinfo.size() : end + 1);
        if (!line.starts_with("inotify ")) continue;
        std::optional<unsigned long long> inode, device;
        while (!line.empty()) {
            std::size_t blank = line.find(' ');
            std::string_view field = line.substr(0, blank);
            line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
            if (field.starts_with("ino:")) inode = hexNumber(field.substr(4));
            if (field.starts_with("sdev:")) device = hexNumber(field.substr(5));
        }
        if (inode && device)
            watches.push_back({static_cast<unsigned long>(*inode), static_cast<unsigned>(*device >> 20),
                               static_cast<unsigned>(*device & 0xfffff)});
    }
    return watches;
}

std::vector<unsigned long> listeningUnixSockets(std::string_view table, std::string_view path) {
    // "Num RefCount Protocol Flags Type St Inode Path": a listening socket
    // has the flag __SO_ACCEPTCON (00010000); the path, where bound to one,
    // is the rest of the line.
    constexpr std::string_view listening = "00010000";
    std::vector<unsigned long> inodes;
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        std::vector<std::string_view> fields;
        while (fields.size() < 7) {
            std::size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            std::size_t space = line.find(' ');
            fields.push_back(line.substr(0, space));
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        if (fields.size() < 7 || fields[3] != listening || line != path) continue;
        unsigned long inode = 0;
        auto [stop, err] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), inode);
        if (err == std::errc() && stop == fields[6].data() + fields[6].size()) inodes.push_back(inode);
    }
    return inodes;
}

std::pair<std::string, Error> swayBackgroundCommand(std::string_view absolutePath) {
    std::string word;
    for (char byte : absolutePath) {
        auto code = static_cast<unsigned char>(byte);
        if (code < 0x20 || code == 0x7F) return {{}, "a path with a control character cannot be given to sway"};
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                     byte == '/' || byte == '.' || byte == '_' || byte == '-';
        if (plain)
            word += byte;
        else if (byte == '\\')
            word += "\"\\\\\"";
        else
            word += {'\\', byte};
    }
    return {"output * bg " + word + " fill", {}};
}

std::string javaScriptString(std::string_view utf8) {
    // JavaScript strings are UTF-16: GLib turns the text into its code units,
    // surrogate pairs included, once invalid bytes have become U+FFFD.
    gchar* valid = g_utf8_make_valid(utf8.data(), static_cast<gssize>(utf8.size()));
    glong length = 0;
    gunichar2* units = g_utf8_to_utf16(valid, -1, nullptr, &length, nullptr);
    g_free(valid);
    std::string out = "\"";
    for (glong i = 0; units != nullptr && i < length; ++i) {
        char16_t unit = units[i];
        bool plain = unit >= 0x20 && unit <= 0x7E && unit != '"' && unit != '\\' && unit != '<' && unit != '>';
        if (plain)
            out += static_cast<char>(unit);
        else
            appendUnicodeEscape(out, unit);
    }
    g_free(units);
    return out + "\"";
}

std::string plasmaWallpaperScript(std::string_view imageUri) {
    return "var image = " + javaScriptString(imageUri) +
           ";\n"
           "var all = desktops();\n"
           "for (var i = 0; i < all.length; i++) {\n"
           "    var desktop = all[i];\n"
           "    desktop.wallpaperPlugin = \"org.kde.image\";\n"
           "    desktop.currentConfigGroup = [\"Wallpaper\", \"org.kde.image\", \"General\"];\n"
           "    desktop.writeConfig(\"Image\", image);\n"
           "}\n";
}

bool xfceHoldsLastImage(const std::vector<std::string>& known) {
    for (const std::string& property : known) {
        std::optional<BackdropSlot> slot = backdropSlot(property);
        if (slot && slot->leaf == "last-image") return true;
    }
    return false;
}

std::vector<std::string> xfceImageProperties(const std::vector<std::string>& known,
                                             const std::vector<std::string>& monitorNames) {
    std::vector<std::string> lastImages;
    std::optional<BackdropSlot> first;
    for (const std::string& property : known) {
        std::optional<BackdropSlot> slot = backdropSlot(property);
        if (!slot) continue;
        if (slot->leaf == "last-image") lastImages.push_back(property);
        if (!first || slotOrder(*slot) < slotOrder(*first)) first = slot;
    }
    if (!lastImages.empty()) {
        std::sort(lastImages.begin(), lastImages.end());
        return lastImages;
    }
    // xfdesktop watches only the properties of the monitors it draws on, and
    // adds those of a monitor once, when it starts drawing there.
    std::vector<std::string> named;
    for (const std::string& monitor : monitorNames)
        if (!monitor.empty() && monitor.find('/') == std::string::npos)
            named.push_back(lastImageProperty(BackdropSlot{0, monitor, 0, {}}));
    if (!named.empty()) return named;
    return {lastImageProperty(first.value_or(BackdropSlot{0, "0", 0, {}}))};
}
