// XFCE keeps the wallpaper per screen, monitor and workspace in xfconf, whose
// daemon xfdesktop listens to.
#include <string>
#include <vector>

#include "wallpaper-linux-bus.h"
#include "wallpaper-linux-setters.h"
#include "wallpaper-linux.h"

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

}  // namespace

Error setXfceWallpaper(const std::string& absolutePath) {
    // xfconf holds the image as a D-Bus string, which must be UTF-8.
    if (!g_utf8_validate(absolutePath.data(), static_cast<gssize>(absolutePath.size()), nullptr))
        return "xfconf cannot hold a path that is not UTF-8";
    return withSessionBus([&](GDBusConnection* connection, GMainContext*) -> Error {
        Error lastErr;
        for (const std::string& property : xfceImageProperties(backdropProperties(connection))) {
            auto [reply, err] = callBus(connection, service, objectPath, interface, "SetProperty",
                                        g_variant_new("(ssv)", channel, property.c_str(),
                                                      g_variant_new_string(absolutePath.c_str())),
                                        nullptr);
            if (!err.empty()) lastErr = err;
        }
        return lastErr;
    });
}
