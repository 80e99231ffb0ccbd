// The freedesktop wallpaper portal, for desktops daywall has no setter of its
// own for.
#include <string>

#include "bus.h"
#include "desktop-common.h"
#include "setters.h"

namespace {

// Asks the portal for the wallpaper and then waits for its answer, which comes as a separate
// signal. The pending request lives on the stack of the bus callback and links the two: the call's
// reply fills in the handle, and the signal handler sets the flag that ends the wait.
struct Request {
    std::string handle;
    bool answered = false;
};

void onResponse(GDBusConnection*, const gchar*, const gchar* objectPath, const gchar*, const gchar*, GVariant*,
                gpointer data) {
    auto* request = static_cast<Request*>(data);
    // The subscription names no object path, so responses to other requests can land here too. The
    // response code is not looked at: a refusal ends the wait just as consent does.
    if (request->handle == objectPath) request->answered = true;
}

}  // namespace

Error setPortalWallpaper(const std::string& absolutePath) {
    gchar* uri = g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr);
    if (uri == nullptr) return "the path has no file URI";
    std::string imageUri = uri;
    g_free(uri);
    return withSessionBus([&](GDBusConnection* connection, GMainContext* context) -> Error {
        Request request;
        // Subscribed before the call, so that a quick response is not missed. It keeps the address
        // of the local request, hence the unsubscribing on success and failure alike.
        guint subscription = g_dbus_connection_signal_subscribe(
            connection, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", nullptr,
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &request, nullptr);

        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "show-preview", g_variant_new_boolean(FALSE));
        g_variant_builder_add(&options, "{sv}", "set-on", g_variant_new_string("background"));
        auto [reply, err] = callBus(connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.portal.Wallpaper", "SetWallpaperURI",
                                    g_variant_new("(ss@a{sv})", "", imageUri.c_str(), g_variant_builder_end(&options)),
                                    G_VARIANT_TYPE("(o)"));
        if (err.empty()) {
            const gchar* handle = nullptr;
            // "&o" borrows the text from the reply; the assignment below copies it.
            g_variant_get(reply.get(), "(&o)", &handle);
            request.handle = handle;
            // The portal drops the requests of a caller that leaves the bus, so
            // the run stays until the request is answered, for a while.
            runUntil(context, request.answered, desktopWaitMs);
        }
        g_dbus_connection_signal_unsubscribe(connection, subscription);
        return err;
    });
}
