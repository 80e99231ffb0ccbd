// The window list read from a Wayland display, against a stand-in compositor
// on a socket of the test's own that answers as wlroots-based compositors do:
// the globals, then, once the window manager global is bound, every window
// with its title and app_id. The stand-in writes its bytes by hand, as the protocol
// lays them out, rather than through libwayland-server and the same tables
// that the client's requests and events come from: a message missing from
// the protocol's description, or out of place, fails here.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wallpaper-linux/wayland-toplevels.h"

namespace {

struct Window {
    std::string appId;
    std::string title;
    bool closed = false;
};

enum class Answer { everything, noWindowList, protocolError, nothing };

struct ListingCase {
    const char* described;
    Answer answer;
    std::uint32_t offeredVersion;
    std::vector<Window> windows;
    std::optional<std::vector<WaylandWindow>> expected;
};

// The latest version of the window manager that the client knows.
constexpr std::uint32_t knownVersion = 3;

// The wire format, written out byte by byte as a compositor writes it: words
// in the machine's order; a string's length with its NUL, its bytes, the NUL,
// then NULs up to a whole word; a message's object, its size in bytes (the
// header included) and opcode, then its arguments.
std::string word(std::uint32_t value) {
    return {reinterpret_cast<const char*>(&value), sizeof value};
}

std::string text(const std::string& value) {
    std::string bytes = word(static_cast<std::uint32_t>(value.size() + 1)) + value + '\0';
    while (bytes.size() % 4 != 0) bytes += '\0';
    return bytes;
}

std::string message(std::uint32_t object, std::uint16_t opcode, const std::string& arguments = {}) {
    return word(object) + word(static_cast<std::uint32_t>(8 + arguments.size()) << 16 | opcode) + arguments;
}

// Reads n whole requests; gives their arguments, none where the client went
// away.
std::optional<std::vector<std::string>> readRequests(int connection, int n) {
    std::vector<std::string> requests;
    for (int i = 0; i < n; ++i) {
        std::uint32_t header[2];
        if (recv(connection, header, sizeof header, MSG_WAITALL) != sizeof header) return std::nullopt;
        std::string arguments((header[1] >> 16) - sizeof header, '\0');
        if (!arguments.empty() &&
            recv(connection, arguments.data(), arguments.size(), MSG_WAITALL) != ssize_t(arguments.size()))
            return std::nullopt;
        requests.push_back(arguments);
    }
    return requests;
}

// The bind request as a compositor takes it: the global's name, the
// interface (36 bytes with its NUL and padding), the version (the one offered
// where the client knows it), the new id.
bool boundAsOffered(const std::string& bind, std::uint32_t offered) {
    std::string expected =
        word(7) + text("zwlr_foreign_toplevel_manager_v1") + word(std::min(offered, knownVersion)) + word(4);
    return bind == expected;
}

void answer(int connection, const ListingCase& c) {
    // get_registry (id 2) and sync (id 3).
    if (!readRequests(connection, 2)) return;
    if (c.answer == Answer::nothing) {
        char byte;
        recv(connection, &byte, 1, 0);  // until the client gives up
        return;
    }
    std::string events = message(2, 0, word(1) + text("wl_compositor") + word(5));
    if (c.answer != Answer::noWindowList)
        events += message(2, 0, word(7) + text("zwlr_foreign_toplevel_manager_v1") + word(c.offeredVersion));
    events += message(2, 0, word(9) + text("wl_seat") + word(8));
    events += message(3, 0, word(0));
    send(connection, events.data(), events.size(), MSG_NOSIGNAL);
    if (c.answer == Answer::noWindowList) return;
    // bind (the manager as id 4) and sync (id 5).
    std::optional<std::vector<std::string>> requests = readRequests(connection, 2);
    if (!requests) return;
    if (c.answer == Answer::protocolError || !boundAsOffered(requests->front(), c.offeredVersion)) {
        // wl_display.error: a protocol error, which ends the connection.
        events = message(1, 0, word(2) + word(1) + text("invalid bind"));
        send(connection, events.data(), events.size(), MSG_NOSIGNAL);
        return;
    }
    events.clear();
    std::uint32_t handle = 0xff000000;
    for (const Window& window : c.windows) {
        events += message(4, 0, word(handle));
        events += message(handle, 0, text(window.title));
        events += message(handle, 1, text(window.appId));
        events += message(handle, 4, word(4) + word(2));
        // Since version 3: the window it is a dialog of, the one before.
        if (c.offeredVersion >= 3 && handle > 0xff000000) events += message(handle, 7, word(handle - 1));
        events += message(handle, 5);
        if (window.closed) events += message(handle, 6);
        ++handle;
    }
    events += message(1, 1, word(3));
    events += message(5, 0, word(0));
    send(connection, events.data(), events.size(), MSG_NOSIGNAL);
}

TEST(WaylandWindows, TheAppIdsAndTitlesOfTheOpenWindows) {
    const ListingCase cases[] = {
        {"windows of app_ids and titles of every length as to padding",
         Answer::everything,
         2,
         {{"pcmanfm", "Desktop"}, {"foot", "pi@raspberrypi: ~"}, {"org.gnome.Nautilus", ""}, {"abc", "abcd"}},
         std::vector<WaylandWindow>{
             {"pcmanfm", "Desktop"}, {"foot", "pi@raspberrypi: ~"}, {"org.gnome.Nautilus", ""}, {"abc", "abcd"}}},
        {"a closed window is not listed", Answer::everything, 2, {{"pcmanfm", "pi", true}, {"foot", "foot"}},
         std::vector<WaylandWindow>{{"foot", "foot"}}},
        {"no windows", Answer::everything, 2, {}, std::vector<WaylandWindow>{}},
        {"version 3, whose windows also name their parent", Answer::everything, 3,
         {{"pcmanfm", "pi"}, {"pcmanfm", "Preferences"}, {"foot", "foot"}},
         std::vector<WaylandWindow>{{"pcmanfm", "pi"}, {"pcmanfm", "Preferences"}, {"foot", "foot"}}},
        {"a later version than the client knows", Answer::everything, 4, {{"foot", "foot"}},
         std::vector<WaylandWindow>{{"foot", "foot"}}},
        {"a compositor that lists no windows", Answer::noWindowList, 2, {}, std::nullopt},
        {"a compositor that ends the connection with a protocol error", Answer::protocolError, 2, {{"foot", "foot"}},
         std::nullopt},
        {"a compositor that never answers", Answer::nothing, 2, {}, std::nullopt},
    };
    gchar* directory = g_dir_make_tmp("daywall-wayland-XXXXXX", nullptr);
    ASSERT_NE(directory, nullptr);
    std::string path = std::string(directory) + "/wayland-test";
    const char* before = std::getenv("WAYLAND_DISPLAY");
    std::string saved = before ? before : "";
    g_setenv("WAYLAND_DISPLAY", path.c_str(), TRUE);
    for (const ListingCase& c : cases) {
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        g_unlink(path.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        std::thread compositor([&] {
            int connection = accept(listener, nullptr, nullptr);
            if (connection < 0) return;
            answer(connection, c);
            close(connection);
        });
        gint64 started = g_get_monotonic_time();
        // What libwayland would say about a failing display is not daywall's
        // to print: its stderr is the run's log.
        testing::internal::CaptureStderr();
        std::optional<std::vector<WaylandWindow>> listed = waylandWindows(500);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.described;
        EXPECT_LT(g_get_monotonic_time() - started, 2 * G_TIME_SPAN_SECOND) << c.described;
        shutdown(listener, SHUT_RDWR);
        compositor.join();
        close(listener);
        EXPECT_EQ(listed, c.expected) << c.described;
    }
    // No compositor at all.
    g_unlink(path.c_str());
    EXPECT_EQ(waylandWindows(500), std::nullopt);
    if (before)
        g_setenv("WAYLAND_DISPLAY", saved.c_str(), TRUE);
    else
        g_unsetenv("WAYLAND_DISPLAY");
    g_rmdir(directory);
    g_free(directory);
}

}  // namespace
