// A task bar's view of the windows on a Wayland display, read through
// libwayland-client and the code wayland-scanner generates for
// wlr-foreign-toplevel-management (protocols/). libwayland's own ways to wait
// for the compositor (wl_display_connect, wl_display_roundtrip,
// wl_display_dispatch) block for as long as it takes; a compositor that hangs
// must not hang the run, so the socket is connected here without blocking and
// every wait for it is a poll bounded by what is left of the time.
#include "wayland-toplevels.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "../environment.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace {

// The latest version this client knows; the events read here are all of
// version 1, and version 3's parent event is taken and ignored.
constexpr std::uint32_t managerVersion = 3;

struct DisplayDisconnect {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using Display = std::unique_ptr<wl_display, DisplayDisconnect>;

// Every object made on the display is destroyed before it is disconnected,
// on this side only: the connection ends right after, which ends them on the
// compositor's too.
struct ProxyDestroy {
    void operator()(void* proxy) const { wl_proxy_destroy(static_cast<wl_proxy*>(proxy)); }
};
using Registry = std::unique_ptr<wl_registry, ProxyDestroy>;
using Callback = std::unique_ptr<wl_callback, ProxyDestroy>;
using Manager = std::unique_ptr<zwlr_foreign_toplevel_manager_v1, ProxyDestroy>;
using Handle = std::unique_ptr<zwlr_foreign_toplevel_handle_v1, ProxyDestroy>;

// The socket WAYLAND_DISPLAY names, connected as libwayland would (a name in
// the runtime directory, or an absolute path) but without waiting: a
// compositor too busy to take the connection is not waited for. -1 where
// there is none.
int connectedSocket() {
    const char* display = nonEmptyVariable("WAYLAND_DISPLAY");
    const char* runtime = nonEmptyVariable("XDG_RUNTIME_DIR");
    if (display == nullptr) return -1;
    std::string path = display;
    if (path.front() != '/') {
        if (runtime == nullptr) return -1;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) return -1;
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(socket);
        return -1;
    }
    return socket;
}

class Deadline {
public:
    explicit Deadline(int timeoutMs) : end_(g_get_monotonic_time() + gint64{timeoutMs} * G_TIME_SPAN_MILLISECOND) {}

    // Whether the socket became ready for events before the deadline.
    bool wait(wl_display* display, short events) const {
        gint64 left = (end_ - g_get_monotonic_time() + G_TIME_SPAN_MILLISECOND - 1) / G_TIME_SPAN_MILLISECOND;
        if (left <= 0) return false;
        pollfd watched{wl_display_get_fd(display), events, 0};
        int ready = poll(&watched, 1, static_cast<int>(left));
        return ready > 0 && (watched.revents & events) != 0;
    }

private:
    gint64 end_;
};

// Sends what is queued, then takes and handles the display's events until
// *answered is set (by the reply to a sync sent before). False where the
// display fails (closed, a protocol error) or the deadline passes first.
bool dispatchUntil(wl_display* display, const bool& answered, const Deadline& deadline) {
    while (!answered) {
        // Events already read are handled before waiting for more.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return false;
        if (answered) {
            wl_display_cancel_read(display);
            break;
        }
        while (wl_display_flush(display) < 0) {
            if (errno != EAGAIN || !deadline.wait(display, POLLOUT)) {
                wl_display_cancel_read(display);
                return false;
            }
        }
        if (!deadline.wait(display, POLLIN)) {
            wl_display_cancel_read(display);
            return false;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
}

// A sync whose reply comes once the display has sent everything that
// requests sent before it caused.
struct Sync {
    explicit Sync(wl_display* display) : callback(wl_display_sync(display)) {
        if (callback) wl_callback_add_listener(callback.get(), &listener, &answered);
    }

    static constexpr wl_callback_listener listener{
        .done = [](void* answered, wl_callback*, std::uint32_t) { *static_cast<bool*>(answered) = true; },
    };
    bool answered = false;
    Callback callback;
};

struct Globals {
    std::optional<std::uint32_t> managerName;
    std::uint32_t managerOffered = 0;

    static constexpr wl_registry_listener listener{
        .global =
            [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
                if (std::string_view(interface) != zwlr_foreign_toplevel_manager_v1_interface.name) return;
                auto* globals = static_cast<Globals*>(data);
                globals->managerName = name;
                globals->managerOffered = version;
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
};

// The windows the manager announced and not yet closed, in the order it
// announced them.
struct Windows {
    struct Window {
        Handle handle;
        WaylandWindow listed;
    };
    std::vector<Window> open;

    static std::vector<Window>& of(void* data) { return static_cast<Windows*>(data)->open; }
    static std::vector<Window>::iterator find(std::vector<Window>& windows,
                                             zwlr_foreign_toplevel_handle_v1* handle) {
        return std::find_if(windows.begin(), windows.end(),
                            [handle](const Window& window) { return window.handle.get() == handle; });
    }

    static constexpr zwlr_foreign_toplevel_handle_v1_listener handleListener{
        .title =
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
                auto window = find(of(data), handle);
                if (window != of(data).end()) window->listed.title = title;
            },
        .app_id =
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
                auto window = find(of(data), handle);
                if (window != of(data).end()) window->listed.appId = appId;
            },
        .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
        .state = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_array*) {},
        .done = [](void*, zwlr_foreign_toplevel_handle_v1*) {},
        .closed =
            [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
                auto window = find(of(data), handle);
                if (window != of(data).end()) of(data).erase(window);
            },
        .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
    };

    static constexpr zwlr_foreign_toplevel_manager_v1_listener managerListener{
        .toplevel =
            [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
                of(data).push_back({Handle(handle), {}});
                zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, data);
            },
        .finished = [](void*, zwlr_foreign_toplevel_manager_v1*) {},
    };
};

}  // namespace

std::optional<std::vector<WaylandWindow>> waylandWindows(int timeoutMs) {
    Deadline deadline(timeoutMs);
    // libwayland writes what goes wrong with a display (a protocol error, a
    // closed connection) to stderr, which is daywall's log; here that only
    // means the windows are not known, which the caller acts on.
    wl_log_set_handler_client([](const char*, va_list) {});
    int socket = connectedSocket();
    if (socket < 0) return std::nullopt;
    // The display owns the socket from here on, also where it fails.
    Display display(wl_display_connect_to_fd(socket));
    if (!display) return std::nullopt;

    // The globals the compositor offers, listed before the reply to a sync.
    Globals globals;
    Registry registry(wl_display_get_registry(display.get()));
    if (!registry) return std::nullopt;
    wl_registry_add_listener(registry.get(), &Globals::listener, &globals);
    Sync globalsListed(display.get());
    if (!globalsListed.callback || !dispatchUntil(display.get(), globalsListed.answered, deadline))
        return std::nullopt;
    if (!globals.managerName) return std::nullopt;

    // Bound, the manager announces every window, with its app_id and title,
    // before the reply to the next sync.
    Windows windows;
    Manager manager(static_cast<zwlr_foreign_toplevel_manager_v1*>(
        wl_registry_bind(registry.get(), *globals.managerName, &zwlr_foreign_toplevel_manager_v1_interface,
                         std::min(globals.managerOffered, managerVersion))));
    if (!manager) return std::nullopt;
    zwlr_foreign_toplevel_manager_v1_add_listener(manager.get(), &Windows::managerListener, &windows);
    Sync windowsListed(display.get());
    if (!windowsListed.callback || !dispatchUntil(display.get(), windowsListed.answered, deadline))
        return std::nullopt;

    std::vector<WaylandWindow> listed;
    for (const Windows::Window& window : windows.open) listed.push_back(window.listed);
    return listed;
}
