#include "bus.h"

#include <sys/stat.h>

#include <string>

#include "desktop-common.h"

namespace {

std::string sessionBusAddress() {
    if (const char* address = nonEmptyVariable("DBUS_SESSION_BUS_ADDRESS")) return address;
    // systemd's user manager and dbus-user-session put the bus here. GLib's
    // own lookup would go on to start a bus through X11 autolaunch, which
    // sets nothing on any desktop.
    const char* runtime = nonEmptyVariable("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return {};
    std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string unixAddress = std::string("unix:path=") + escaped;
    g_free(escaped);
    return unixAddress;
}

struct Connecting {
    bool done = false;
    GDBusConnection* connection = nullptr;
};

void connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* connecting = static_cast<Connecting*>(data);
    connecting->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
    connecting->done = true;
}

gboolean markTimedOut(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// How long a cancelled connection attempt gets to wind down.
constexpr int cancelGraceMs = 500;

}  // namespace

bool runUntil(GMainContext* context, const bool& done, int timeoutMs) {
    bool timedOut = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeoutMs));
    g_source_set_callback(timer, markTimedOut, &timedOut, nullptr);
    g_source_attach(timer, context);
    while (!done && !timedOut) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return done;
}

Error withSessionBus(const SessionBusUse& use) {
    std::string address = sessionBusAddress();
    if (address.empty()) return "no session bus";

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Connecting (authentication and Hello) has no time limit of its own, so
    // it runs asynchronously here and is given up on after desktopWaitMs.
    auto* connecting = new Connecting;
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, connected, connecting);
    if (!runUntil(context, connecting->done, desktopWaitMs)) {
        g_cancellable_cancel(cancellable);
        runUntil(context, connecting->done, cancelGraceMs);
    }

    Error err;
    if (!connecting->done) {
        // The attempt may still finish and write into connecting, so that
        // stays allocated; the process ends soon after anyway.
        err = "the session bus did not answer";
    } else if (connecting->connection == nullptr) {
        err = "could not connect to the session bus at " + address;
        delete connecting;
    } else {
        err = use(connecting->connection, context);
        g_object_unref(connecting->connection);
        delete connecting;
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return err;
}

std::pair<Variant, Error> callBus(GDBusConnection* connection, const char* service, const char* objectPath,
                                  const char* interface, const char* method, GVariant* parameters,
                                  const GVariantType* replyType) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, service, objectPath, interface, method, parameters,
                                                  replyType, G_DBUS_CALL_FLAGS_NONE, desktopWaitMs, nullptr, &error);
    if (reply == nullptr) {
        Error err = std::string(method) + ": " + (error != nullptr ? error->message : "no answer");
        g_clear_error(&error);
        return {nullptr, err};
    }
    return {Variant(reply), Error()};
}
