// XFCE keeps the wallpaper per screen, monitor and workspace in xfconf, whose
// daemon xfdesktop listens to.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bounded.h"
#include "bus.h"
#include "choice.h"
#include "setters.h"

namespace {

constexpr const char* service = "org.xfce.Xfconf";
constexpr const char* objectPath = "/org/xfce/Xfconf";
constexpr const char* interface = "org.xfce.Xfconf";
constexpr const char* channel = "xfce4-desktop";

// The property names under /backdrop; none where the channel holds nothing
// there yet (xfconf answers that with an error).
std::vector<std::string> backdropProperties(GDBusConnection* connection) {
    auto [reply, err] = callBus(connection, service, objectPath, interface, "GetAllProperties",
                                g_variant_new("(ss)", channel, "/backdrop"), G_VARIANT_TYPE("(a{sv})"));
    std::vector<std::string> names;
    if (!err.empty()) return names;
    GVariantIter* properties = nullptr;
    g_variant_get(reply.get(), "(a{sv})", &properties);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(properties, "{&sv}", &name, &value)) names.emplace_back(name);
    g_variant_iter_free(properties);
    return names;
}

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The monitors of the X display in DISPLAY, by the name of each one's first
// RandR output: what GTK calls a monitor's model, and xfdesktop puts in its
// property names. None where there is no display or no RandR 1.5.
std::vector<std::string> randrMonitorNames() {
    std::vector<std::string> names;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return names;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    Owned<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr), &std::free);
    if (screens.rem > 0 && version &&
        (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5))) {
        Owned<xcb_randr_get_monitors_reply_t> monitors(
            xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, screens.data->root, 1),
                                         nullptr),
            &std::free);
        for (auto it = monitors ? xcb_randr_get_monitors_monitors_iterator(monitors.get())
                                : xcb_randr_monitor_info_iterator_t{};
             monitors && it.rem > 0; xcb_randr_monitor_info_next(&it)) {
            if (xcb_randr_monitor_info_outputs_length(it.data) < 1) continue;
            xcb_randr_output_t output = xcb_randr_monitor_info_outputs(it.data)[0];
            Owned<xcb_randr_get_output_info_reply_t> info(
                xcb_randr_get_output_info_reply(
                    connection, xcb_randr_get_output_info(connection, output, XCB_CURRENT_TIME), nullptr),
                &std::free);
            if (!info) continue;
            const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
            names.emplace_back(name, static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        }
    }
    xcb_disconnect(connection);
    return names;
}

// Asked only where xfconf holds no backdrop yet. Connecting to the X server
// has no time limit of its own, so the question gets the one a bus call gets.
std::vector<std::string> monitorNamesBounded() {
    auto names = std::make_shared<std::vector<std::string>>();
    if (!runBounded([names] { *names = randrMonitorNames(); }, busTimeoutMs)) return {};
    return *names;
}

}  // namespace

Error setXfceWallpaper(const std::string& absolutePath) {
    // xfconf holds the image as a D-Bus string, which must be UTF-8.
    if (!g_utf8_validate(absolutePath.data(), static_cast<gssize>(absolutePath.size()), nullptr))
        return "xfconf cannot hold a path that is not UTF-8";
    return withSessionBus([&](GDBusConnection* connection, GMainContext*) -> Error {
        std::vector<std::string> known = backdropProperties(connection);
        std::vector<std::string> monitors;
        if (!xfceHoldsLastImage(known)) monitors = monitorNamesBounded();
        for (const std::string& property : xfceImageProperties(known, monitors)) {
            auto [reply, err] = callBus(connection, service, objectPath, interface, "SetProperty",
                                        g_variant_new("(ssv)", channel, property.c_str(),
                                                      g_variant_new_string(absolutePath.c_str())),
                                        nullptr);
            // A daemon that let one call wait in vain would let the next wait too.
            if (!err.empty()) return err;
        }
        return Error();
    });
}
