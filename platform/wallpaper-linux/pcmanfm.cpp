// pcmanfm draws LXDE's desktop (and the desktop of sessions that run it, on
// X11 or through XWayland) as a window over the whole screen, with its own
// wallpaper; Raspberry Pi OS's own pcmanfm draws it on Wayland, as a
// layer-shell surface (pcmanfm-wayland.cpp). A later pcmanfm hands its command
// line to the running one through a socket in the user's runtime directory.
// Where no pcmanfm runs, the later one becomes the running one itself and
// never ends; where one runs that draws no desktop, it answers a new wallpaper
// with an error dialog. So the desktop is asked only where its socket is there
// and its window is on the display, or the pcmanfm listening there draws it on
// Wayland.
#include <glib.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../spawn-posix.h"
#include "desktop-common.h"
#include "pcmanfm-process.h"
#include "pcmanfm-wayland.h"
#include "setters.h"

namespace {

// Scaled to cover the screen, cut where the proportions differ: what the other
// desktops are given.
constexpr const char* coveringMode = "--wallpaper-mode=crop";
constexpr std::string_view desktopClass = "Pcmanfm";

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    XReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(name), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::vector<xcb_window_t> children(xcb_connection_t* connection, xcb_window_t window) {
    XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree) return {};
    xcb_window_t* first = xcb_query_tree_children(tree.get());
    return {first, first + xcb_query_tree_children_length(tree.get())};
}

// WM_CLASS holds the instance and then the class, each ending in a NUL.
bool hasClass(xcb_connection_t* connection, xcb_window_t window, std::string_view wanted) {
    XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64),
                               nullptr));
    if (!reply) return false;
    std::string_view value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    std::size_t end = value.find('\0');
    if (end == std::string_view::npos) return false;
    value.remove_prefix(end + 1);
    return value.substr(0, value.find('\0')) == wanted;
}

bool hasType(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t typeProperty, xcb_atom_t wanted) {
    XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, typeProperty, XCB_ATOM_ATOM, 0, 32),
                               nullptr));
    if (!reply || reply->format != 32) return false;
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (types[i] == wanted) return true;
    return false;
}

// Whether a window of class Pcmanfm and type desktop is on the X display in
// DISPLAY: a child of the root window, or of a window manager's frame there.
bool desktopWindowShown() {
    auto [x, err] = connectToX();
    if (!err.empty()) return false;
    xcb_connection_t* connection = x.connection.get();
    xcb_atom_t typeProperty = atom(connection, "_NET_WM_WINDOW_TYPE");
    xcb_atom_t desktopType = atom(connection, "_NET_WM_WINDOW_TYPE_DESKTOP");
    if (typeProperty == XCB_ATOM_NONE || desktopType == XCB_ATOM_NONE) return false;
    for (xcb_window_t top : children(connection, x.screen->root)) {
        std::vector<xcb_window_t> candidates = children(connection, top);
        candidates.push_back(top);
        for (xcb_window_t window : candidates)
            if (hasClass(connection, window, desktopClass) && hasType(connection, window, typeProperty, desktopType))
                return true;
    }
    return false;
}

// The socket through which a later pcmanfm would reach the running one: where
// it would look for it, in the runtime directory GLib names, the path put
// together as pcmanfm's own GLib does. Empty where it is not there.
std::string socketThere() {
    std::string name = pcmanfmSocketName(nonEmptyVariable("DISPLAY"));
    if (name.empty()) return {};
    std::string path = std::string(g_get_user_runtime_dir()) + "/" + name;
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) ? path : std::string();
}

enum class Drawn { nowhere, onX, onWayland };

// Connecting to the socket to see whether it answers is no way to ask: pcmanfm
// takes a connection that says nothing for a command line without arguments,
// and opens a file manager window. Connecting to the X server has no time
// limit of its own, and reading a process's files under /proc waits while
// that process's memory is being changed, so the question is asked bounded.
Drawn whereDesktopIsDrawn() {
    std::string socketPath = socketThere();
    if (socketPath.empty()) return Drawn::nowhere;
    bool onX = nonEmptyVariable("DISPLAY") != nullptr;
    return askBounded([socketPath, onX] {
        if (onX && desktopWindowShown()) return Drawn::onX;
        if (waylandPcmanfmDesktopRuns(socketPath)) return Drawn::onWayland;
        return Drawn::nowhere;
    }, Drawn::nowhere);
}

}  // namespace

Error setPcmanfmWallpaper(const std::string& absolutePath) {
    Drawn drawn = whereDesktopIsDrawn();
    if (drawn == Drawn::nowhere) return "no pcmanfm desktop runs";
    // A pcmanfm built with GTK 3 (Debian 13's) in a session that has Wayland
    // too talks Wayland unless told otherwise, and then hands the running one
    // a screen number that no X display gave it: every other time a wrong
    // one, which that one answers with its "Desktop manager is not active."
    // dialog. The desktop found on X is asked from X.
    std::vector<std::string> settings;
    if (drawn == Drawn::onX) settings.push_back("GDK_BACKEND=x11");
    // Should the desktop end between the question and the call, this pcmanfm
    // would become the running one and stay: past the wait it is killed.
    // pcmanfm saves the image and the mode in its profile itself.
    return runQuietlyKillingOnTime({"pcmanfm", "--set-wallpaper=" + absolutePath, coveringMode}, desktopWaitMs,
                                   settings).second;
}
