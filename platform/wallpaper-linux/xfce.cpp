// XFCE keeps the wallpaper per screen, monitor and workspace in xfconf, whose
// daemon xfdesktop listens to.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bus.h"
#include "desktop-common.h"
#include "setters.h"
#include "xfce.h"

namespace {

constexpr const char* service = "org.xfce.Xfconf";
constexpr const char* objectPath = "/org/xfce/Xfconf";
constexpr const char* interface = "org.xfce.Xfconf";
constexpr const char* channel = "xfce4-desktop";

// A backdrop's image-style of None shows no image at all: xfdesktop's
// settings let no image be picked then, and the style they start from and
// take where none is saved is Zoomed.
constexpr std::int32_t styleNone = 0;
constexpr std::int32_t styleZoomed = 5;

bool isStyleNone(GVariant* value) {
    return g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) && g_variant_get_int32(value) == styleNone;
}

struct Backdrops {
    std::vector<std::string> names;
    // The image-style properties set to None.
    std::set<std::string> showingNoImage;
};

// The properties under /backdrop; none where the channel holds nothing there
// yet (xfconf answers that with an error).
Backdrops backdropProperties(GDBusConnection* connection) {
    auto [reply, err] = callBus(connection, service, objectPath, interface, "GetAllProperties",
                                g_variant_new("(ss)", channel, "/backdrop"), G_VARIANT_TYPE("(a{sv})"));
    Backdrops backdrops;
    if (!err.empty()) return backdrops;
    GVariantIter* properties = nullptr;
    g_variant_get(reply.get(), "(a{sv})", &properties);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(properties, "{&sv}", &name, &value)) {
        backdrops.names.emplace_back(name);
        if (std::string_view(name).ends_with("/image-style") && isStyleNone(value))
            backdrops.showingNoImage.insert(name);
    }
    g_variant_iter_free(properties);
    return backdrops;
}

Error setProperty(GDBusConnection* connection, const std::string& property, GVariant* value) {
    auto [reply, err] = callBus(connection, service, objectPath, interface, "SetProperty",
                                g_variant_new("(ssv)", channel, property.c_str(), value), nullptr);
    return err;
}

// The monitors of the X display in DISPLAY, by the name of each one's first
// RandR output: what GTK calls a monitor's model, and xfdesktop puts in its
// property names. None where there is no display or no RandR 1.5.
std::vector<std::string> randrMonitorNames() {
    std::vector<std::string> names;
    auto [x, err] = connectToX();
    if (!err.empty()) return names;
    xcb_connection_t* connection = x.connection.get();
    XReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    bool monitorsKnown =
        version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
    if (!monitorsKnown) return names;
    XReply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, x.screen->root, 1), nullptr));
    if (!monitors) return names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        if (xcb_randr_monitor_info_outputs_length(it.data) < 1) continue;
        xcb_randr_output_t output = xcb_randr_monitor_info_outputs(it.data)[0];
        XReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            connection, xcb_randr_get_output_info(connection, output, XCB_CURRENT_TIME), nullptr));
        if (!info) continue;
        const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
        names.emplace_back(name, static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
    }
    return names;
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

std::string lastImageProperty(const BackdropSlot& slot) {
    return "/backdrop/screen" + std::to_string(slot.screen) + "/monitor" + slot.monitor + "/workspace" +
           std::to_string(slot.workspace) + "/last-image";
}

}  // namespace

Error setXfceWallpaper(const std::string& absolutePath) {
    // xfconf holds the image as a D-Bus string, which must be UTF-8.
    if (!g_utf8_validate(absolutePath.data(), static_cast<gssize>(absolutePath.size()), nullptr))
        return "xfconf cannot hold a path that is not UTF-8";
    return withSessionBus([&](GDBusConnection* connection, GMainContext*) -> Error {
        Backdrops known = backdropProperties(connection);
        std::vector<std::string> monitors;
        // Asked only where xfconf holds no backdrop yet.
        if (!xfceHoldsLastImage(known.names)) monitors = askBounded(randrMonitorNames, std::vector<std::string>());
        for (const std::string& property : xfceImageProperties(known.names, monitors)) {
            // A daemon that let one call wait in vain would let the next wait too.
            Error err = setProperty(connection, property, g_variant_new_string(absolutePath.c_str()));
            if (!err.empty()) return err;
            std::string style = property.substr(0, property.rfind('/')) + "/image-style";
            if (!known.showingNoImage.contains(style)) continue;
            err = setProperty(connection, style, g_variant_new_int32(styleZoomed));
            if (!err.empty()) return err;
        }
        return Error();
    });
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
