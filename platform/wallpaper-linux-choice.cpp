/*
 * Works out which desktop a session runs and builds the text that changing its wallpaper takes,
 * without talking to the desktop itself. Environment values are cut into names and looked up in a
 * table. An image URI is decoded one code point at a time and escaped before it enters the Plasma
 * script. Property names are parsed into slots that can be compared, and the lowest slot is turned
 * back into a name when no last-image property exists. Nothing is kept between calls.
 */
#include "wallpaper-linux.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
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
    {"lubuntu", Desktop::lxqt},
};

// The whole name has to match an entry: "GNOME" is found through its lower-case form, while a
// longer name that merely starts with "gnome" is not.
std::optional<Desktop> knownDesktop(std::string_view name) {
    std::string lower(name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const DesktopName& known : desktopNames)
        if (known.name == lower) return known.desktop;
    return std::nullopt;
}

// A string_view must not be built from a null pointer, so an unset variable reads as an empty one.
std::string_view nonEmpty(const char* value) {
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// The next code point of text from position at, or nullopt for a byte that
// does not begin a well-formed UTF-8 sequence (overlong forms and surrogates
// included); at moves past what was read.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 upwards would pass U+10FFFF, so all of these get length 0.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                     : lead >= 0xF0 && lead <= 0xF4     ? 4
                                                                        : 0;
    if (length == 0 || at + length > text.size()) {
        // Each failure skips one byte only, so the bytes after it are tried afresh and the
        // caller's loop still advances: E2 82 41 gives two failures, then "A".
        ++at;
        return std::nullopt;
    }
    // The mask keeps the payload bits of the lead byte: for length 3 it is 0x0F, so 0xE2 leaves 2.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return std::nullopt;
        }
        point = (point << 6) | (next & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. E0 80 AF decodes to 0x2F,
    // below 0x800, and is refused as overlong.
    constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        ++at;
        return std::nullopt;
    }
    at += length;
    return point;
}

void appendUnicodeEscape(std::string& out, char32_t unit) {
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

// The digits must be used up to the last one, so "1a", an empty text and a value too large for
// long all give nullopt. slotOrder relies on this to tell monitor "1" from "HDMI-1".
std::optional<long> number(std::string_view digits) {
    long value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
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
    // Size 7 is the bare word "monitor" with no name after it. An empty part from a doubled slash
    // counts towards the four, so such a property is refused too.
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
    // The flag is false for numbers and false sorts first, so the order is "2", "10", "HDMI-1".
    // Comparing the text alone would put "10" before "2".
    auto monitorNumber = number(slot.monitor);
    return std::make_tuple(slot.screen, !monitorNumber.has_value(), monitorNumber.value_or(0), slot.monitor,
                           slot.workspace);
}

std::string lastImageProperty(const BackdropSlot& slot) {
    return "/backdrop/screen" + std::to_string(slot.screen) + "/monitor" + slot.monitor + "/workspace" +
           std::to_string(slot.workspace) + "/last-image";
}

}  // namespace

Desktop desktopFromEnvironment(const EnvironmentLookup& lookup) {
    std::string_view current = nonEmpty(lookup("XDG_CURRENT_DESKTOP"));
    if (!current.empty()) {
        while (true) {
            std::size_t colon = current.find(':');
            if (auto desktop = knownDesktop(current.substr(0, colon))) return *desktop;
            // A list without a known entry ends here as other; DESKTOP_SESSION is not consulted
            // then.
            if (colon == std::string_view::npos) return Desktop::other;
            current.remove_prefix(colon + 1);
        }
    }
    std::string_view session = nonEmpty(lookup("DESKTOP_SESSION"));
    // A session file's path is cut to its last component, so a path ending in "/xfce" is looked up
    // as "xfce".
    if (std::size_t slash = session.rfind('/'); slash != std::string_view::npos) session.remove_prefix(slash + 1);
    return knownDesktop(session).value_or(Desktop::other);
}

std::string javaScriptString(std::string_view utf8) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < utf8.size()) {
        std::optional<char32_t> point = nextCodePoint(utf8, at);
        char32_t value = point.value_or(0xFFFD);
        bool plain = value >= 0x20 && value <= 0x7E && value != '"' && value != '\\' && value != '<' && value != '>';
        if (plain) {
            out += static_cast<char>(value);
        } else if (value > 0xFFFF) {
            // Beyond the basic plane a JavaScript string holds a surrogate pair.
            value -= 0x10000;
            // For U+1F600 the remainder is 0xF600: its upper bits 0x3D give D83D and its lower ten
            // bits 0x200 give DE00.
            appendUnicodeEscape(out, 0xD800 + (value >> 10));
            appendUnicodeEscape(out, 0xDC00 + (value & 0x3FF));
        } else {
            appendUnicodeEscape(out, value);
        }
    }
    return out + "\"";
}

std::string plasmaWallpaperScript(std::string_view imageUri) {
    // The URI is the only variable part of the script, and it enters as a complete literal, quotes
    // included.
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

std::vector<std::string> xfceImageProperties(const std::vector<std::string>& known) {
    std::vector<std::string> lastImages;
    std::optional<BackdropSlot> first;
    for (const std::string& property : known) {
        std::optional<BackdropSlot> slot = backdropSlot(property);
        if (!slot) continue;
        if (slot->leaf == "last-image") lastImages.push_back(property);
        // Any leaf counts here, not just last-image, since another setting of a monitor still
        // shows which screen, monitor and workspace names are in use.
        if (!first || slotOrder(*slot) < slotOrder(*first)) first = slot;
    }
    if (!lastImages.empty()) {
        // Sorted as text, so the result does not depend on the order in which the properties were
        // listed.
        std::sort(lastImages.begin(), lastImages.end());
        return lastImages;
    }
    // With only /backdrop/screen0/monitorHDMI-1/workspace0/image-style known, this gives the
    // last-image property beside it; with no usable property,
    // /backdrop/screen0/monitor0/workspace0/last-image.
    return {lastImageProperty(first.value_or(BackdropSlot{0, "0", 0, {}}))};
}
