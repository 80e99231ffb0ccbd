// Raspberry Pi OS's own pcmanfm draws the desktop on Wayland (labwc, Wayfire)
// as a layer-shell surface, which no other client of the compositor can see:
// unlike its X window, the desktop itself cannot be looked for. Its process
// can: started by the session as `pcmanfm --desktop --profile LXDE-pi`, it
// keeps --desktop in its command line, runs with the session's environment,
// has gtk-layer-shell loaded (Debian's pcmanfm, an X program found by its
// window, does not), and listens on the socket later ones reach it through.
// A pcmanfm run as a file manager only (--daemon-mode, or a folder window) has
// no --desktop. Turning the desktop off (pcmanfm --desktop-off) ends a pcmanfm
// whose desktop was all that kept it running, its socket with it; one that a
// window of its own (a folder, a preferences dialog) keeps running goes on,
// --desktop still in its command line. Such a pcmanfm cannot be told from one
// whose desktop is on while that window is open, so while the compositor
// lists a window of pcmanfm, or cannot list its windows, pcmanfm is not asked.
#include "pcmanfm-wayland.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "bus.h"
#include "choice.h"
#include "wayland-toplevels.h"

namespace {

std::optional<std::string> contents(const std::string& path) {
    gchar* text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return std::nullopt;
    std::string read(text, length);
    g_free(text);
    return read;
}

bool allDigits(std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether one of the process's open files is one of the sockets.
bool holdsOneOf(const std::string& process, const std::set<std::string>& sockets) {
    std::string fdDirectory = process + "/fd";
    GDir* fds = g_dir_open(fdDirectory.c_str(), 0, nullptr);
    if (fds == nullptr) return false;
    bool held = false;
    while (const gchar* fd = g_dir_read_name(fds)) {
        gchar* target = g_file_read_link((fdDirectory + "/" + fd).c_str(), nullptr);
        if (target != nullptr) held = sockets.count(target) > 0;
        g_free(target);
        if (held) break;
    }
    g_dir_close(fds);
    return held;
}

bool drawsOnWayland(const std::string& process) {
    std::optional<std::string> maps = contents(process + "/maps");
    return maps && maps->find("/libgtk-layer-shell.so") != std::string::npos;
}

// The process's environment names this session. One whose environment cannot
// be read (another user's, or one that changed user) does not count.
bool inThisSession(const std::string& process, std::string_view runtime, std::string_view wayland) {
    std::optional<std::string> environ = contents(process + "/environ");
    return environ && environmentValue(*environ, "XDG_RUNTIME_DIR") == runtime &&
           environmentValue(*environ, "WAYLAND_DISPLAY") == wayland;
}

}  // namespace

bool waylandPcmanfmDesktopRuns(const std::string& socketPath) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (runtime == nullptr || *runtime == '\0' || wayland == nullptr || *wayland == '\0') return false;
    std::optional<std::string> table = contents("/proc/net/unix");
    if (!table) return false;
    std::set<std::string> sockets;
    for (unsigned long inode : listeningUnixSockets(*table, socketPath))
        sockets.insert("socket:[" + std::to_string(inode) + "]");
    if (sockets.empty()) return false;

    GDir* processes = g_dir_open("/proc", 0, nullptr);
    if (processes == nullptr) return false;
    bool found = false;
    uid_t self = getuid();
    while (!found) {
        const gchar* pid = g_dir_read_name(processes);
        if (pid == nullptr) break;
        if (!allDigits(pid)) continue;
        std::string process = std::string("/proc/") + pid;
        struct stat status {};
        if (stat(process.c_str(), &status) != 0 || status.st_uid != self) continue;
        std::optional<std::string> cmdline = contents(process + "/cmdline");
        found = cmdline && pcmanfmDesktopCommandLine(*cmdline) && inThisSession(process, runtime, wayland) &&
                drawsOnWayland(process) && holdsOneOf(process, sockets);
    }
    g_dir_close(processes);
    if (!found) return false;
    std::optional<std::vector<std::string>> windows = waylandWindowAppIds(busTimeoutMs);
    return windows && std::find(windows->begin(), windows->end(), "pcmanfm") == windows->end();
}
