// Raspberry Pi OS's own pcmanfm draws the desktop on Wayland (labwc, Wayfire)
// as a layer-shell surface, which no other client of the compositor can see:
// unlike its X window, the desktop itself cannot be looked for. Its process
// can: started by the session as `pcmanfm --desktop --profile LXDE-pi`, it
// keeps --desktop in its command line, runs with the session's environment,
// has gtk-layer-shell loaded (Debian's pcmanfm, an X program found by its
// window, does not), and listens on the socket later ones reach it through.
// A pcmanfm run as a file manager only (--daemon-mode, or a folder window) has
// no --desktop.
//
// Whether that pcmanfm's desktop is on is a state of the process that it
// tells nobody: the desktop and every folder window are one process, and
// `pcmanfm --desktop-off` (pcmanfm.c, pcmanfm_run) turns the desktop off
// without ending a process that a window of its own (a folder, a dialog)
// keeps running, --desktop still in its command line. Asked for a wallpaper
// then, it finds no desktop (fm_desktop_get() is NULL once
// fm_desktop_manager_finalize has set n_monitors to 0, desktop.c) and opens
// its "Desktop manager is not active." dialog (pcmanfm_run). So:
// - Where the compositor lists no window of pcmanfm, nothing but the desktop
//   keeps it running (pcmanfm_unref ends it when the last thing it shows
//   goes): it is asked.
// - Where it lists one, the desktop is on while the process watches the
//   desktop folder. fm_desktop_manager_init connects each desktop to
//   fm_folder_from_path(fm_path_get_desktop()) (desktop.c), and a libfm
//   folder watches its directory from its making to its end (fm-folder.c:
//   fm_folder_reload calls fm_monitor_directory, dispose drops it), through
//   GLib's inotify back end, whose watches /proc/PID/fdinfo lists by inode.
//   fm_desktop_manager_finalize destroys the desktops and with them their
//   folder: the watch goes with the desktop. A desktop told by its profile
//   to show another folder, or none, is not seen so and not asked.
// - A turned-off pcmanfm watches the desktop folder too while something of
//   its own shows that folder, and nothing outside the process tells that
//   watch from the desktop's (the compositor lists no layer-shell surfaces,
//   pcmanfm answers nothing on its socket). A folder window titles itself
//   with the folder's name (tab-page.c, fm_tab_page_chdir_without_history):
//   while a window of pcmanfm is titled so, pcmanfm is not asked, on or off.
//   Left unseen: the desktop turned off by hand, and then the desktop folder
//   opened in that pcmanfm only in a tab behind another or in the directory
//   tree.
// - Where the compositor cannot list its windows, pcmanfm is not asked.
#include "pcmanfm-wayland.h"

#include <glib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "desktop-common.h"
#include "pcmanfm-process.h"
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

// Whether test holds of one of the process's open files: its descriptor's
// number, and what /proc/PID/fd says the file is.
template <typename Test>
bool anyOpenFile(const std::string& process, Test test) {
    std::string fdDirectory = process + "/fd";
    GDir* fds = g_dir_open(fdDirectory.c_str(), 0, nullptr);
    if (fds == nullptr) return false;
    bool found = false;
    while (!found) {
        const gchar* fd = g_dir_read_name(fds);
        if (fd == nullptr) break;
        gchar* target = g_file_read_link((fdDirectory + "/" + fd).c_str(), nullptr);
        if (target != nullptr) found = test(std::string(fd), std::string(target));
        g_free(target);
    }
    g_dir_close(fds);
    return found;
}

// Whether one of the process's open files is one of the sockets.
bool holdsOneOf(const std::string& process, const std::set<std::string>& sockets) {
    return anyOpenFile(process, [&](const std::string&, const std::string& target) {
        return sockets.count(target) > 0;
    });
}

// The folder the desktop shows unless its profile names another: the user's
// desktop directory as GLib names it, never the home directory itself, which
// libfm replaces with ~/Desktop (fm-path.c, _fm_path_init).
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string desktopFolder() {
    std::string home = withoutTrailingSlashes(g_get_home_dir());
    const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
    std::string folder = withoutTrailingSlashes(named != nullptr ? named : "");
    return folder.empty() || folder == home ? home + "/Desktop" : folder;
}

// A folder's name as pcmanfm shows it (fm_path_display_basename).
std::string displayBasename(const std::string& path) {
    gchar* name = g_filename_display_basename(path.c_str());
    std::string shown = name;
    g_free(name);
    return shown;
}

// Whether one of the process's inotify instances watches the desktop folder.
bool watchesDesktopFolder(const std::string& process) {
    struct stat folder {};
    if (stat(desktopFolder().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
    WatchedInode wanted{static_cast<unsigned long>(folder.st_ino), major(folder.st_dev), minor(folder.st_dev)};
    return anyOpenFile(process, [&](const std::string& fd, const std::string& target) {
        if (target != "anon_inode:inotify") return false;
        std::optional<std::string> info = contents(process + "/fdinfo/" + fd);
        if (!info) return false;
        std::vector<WatchedInode> watches = inotifyWatches(*info);
        return std::find(watches.begin(), watches.end(), wanted) != watches.end();
    });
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
    const char* runtime = nonEmptyVariable("XDG_RUNTIME_DIR");
    const char* wayland = nonEmptyVariable("WAYLAND_DISPLAY");
    if (runtime == nullptr || wayland == nullptr) return false;
    std::optional<std::string> table = contents("/proc/net/unix");
    if (!table) return false;
    std::set<std::string> sockets;
    for (unsigned long inode : listeningUnixSockets(*table, socketPath))
        sockets.insert("socket:[" + std::to_string(inode) + "]");
    if (sockets.empty()) return false;

    GDir* processes = g_dir_open("/proc", 0, nullptr);
    if (processes == nullptr) return false;
    bool found = false;
    std::string process;
    uid_t self = getuid();
    while (!found) {
        const gchar* pid = g_dir_read_name(processes);
        if (pid == nullptr) break;
        if (!allDigits(pid)) continue;
        process = std::string("/proc/") + pid;
        struct stat status {};
        if (stat(process.c_str(), &status) != 0 || status.st_uid != self) continue;
        std::optional<std::string> cmdline = contents(process + "/cmdline");
        found = cmdline && pcmanfmDesktopCommandLine(*cmdline) && inThisSession(process, runtime, wayland) &&
                drawsOnWayland(process) && holdsOneOf(process, sockets);
    }
    g_dir_close(processes);
    if (!found) return false;
    std::optional<std::vector<WaylandWindow>> windows = waylandWindows(desktopWaitMs);
    if (!windows) return false;
    std::string folderName = displayBasename(desktopFolder());
    bool windowOfPcmanfm = false;
    for (const WaylandWindow& window : *windows) {
        if (window.appId != "pcmanfm") continue;
        windowOfPcmanfm = true;
        // With a filter, pcmanfm adds it after the name in brackets.
        if (window.title == folderName || window.title.starts_with(folderName + " [")) return false;
    }
    return !windowOfPcmanfm || watchesDesktopFolder(process);
}
