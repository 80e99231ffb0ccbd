// LXQt's desktop, pcmanfm-qt, takes a new wallpaper on its command line and
// hands it to the instance that draws the desktop, which saves it in its
// profile's settings.conf.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "wallpaper-linux-setters.h"

extern char** environ;

namespace {

// How long the run waits for pcmanfm-qt to end, in steps of pollStep.
constexpr int waitSteps = 150;
constexpr timespec pollStep{0, 20'000'000};

// The profile an LXQt session runs its desktop with (pcmanfm-qt --desktop
// --profile=lxqt), its settings relative to the configuration directories.
constexpr const char* settingsName = "pcmanfm-qt/lxqt/settings.conf";
constexpr const char* group = "Desktop";
// LXQt's own default, where a profile says to show no image.
constexpr const char* shownMode = "stretch";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The profile's settings as pcmanfm-qt finds them: the user's own file, else
// the defaults that LXQt puts in a configuration directory. None where neither
// is there or readable.
KeyFile profileSettings() {
    KeyFile file(g_key_file_new());
    std::vector<const gchar*> dirs = {g_get_user_config_dir()};
    for (const gchar* const* dir = g_get_system_config_dirs(); *dir != nullptr; ++dir) dirs.push_back(*dir);
    dirs.push_back(nullptr);
    if (!g_key_file_load_from_dirs(file.get(), settingsName, dirs.data(), nullptr, G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr))
        return nullptr;
    return file;
}

std::string valueOf(GKeyFile* file, const char* key) {
    gchar* value = g_key_file_get_value(file, group, key, nullptr);
    std::string text = value == nullptr ? "" : value;
    g_free(value);
    return text;
}

// pcmanfm-qt reads settings.conf through QSettings, which escapes some bytes
// of a value; a path of these bytes only is written the same way escaped or not.
bool plainForQSettings(const std::string& path) {
    if (path.empty() || path[0] == '@') return false;
    for (unsigned char c : path)
        if (!g_ascii_isalnum(c) && c != '/' && c != '.' && c != '_' && c != '-' && c != '+') return false;
    return true;
}

// Saves the image, and a mode that shows it, in the user's settings.conf where
// the profile does not hold them yet: pcmanfm-qt 1.2 saves neither when no
// desktop instance runs, and never saves a mode given on its command line.
void saveProfile(const std::string& absolutePath, bool modeShowsNothing) {
    KeyFile settings = profileSettings();
    if (!settings) return;
    bool changed = false;
    if (modeShowsNothing) {
        g_key_file_set_value(settings.get(), group, "WallpaperMode", shownMode);
        changed = true;
    }
    if (valueOf(settings.get(), "Wallpaper") != absolutePath && plainForQSettings(absolutePath)) {
        g_key_file_set_value(settings.get(), group, "Wallpaper", absolutePath.c_str());
        changed = true;
    }
    if (!changed) return;
    gchar* path = g_build_filename(g_get_user_config_dir(), settingsName, nullptr);
    gchar* dir = g_path_get_dirname(path);
    if (g_mkdir_with_parents(dir, 0700) == 0) g_key_file_save_to_file(settings.get(), path, nullptr);
    g_free(dir);
    g_free(path);
}

// Runs pcmanfm-qt with the arguments and waits for it, for a while.
Error runPcmanfmQt(std::vector<std::string> arguments) {
    // An argument vector, not a shell line: the path is text from a web page.
    std::string program = "pcmanfm-qt";
    std::vector<char*> argv = {program.data()};
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Its output is not the run's log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The run ignores SIGPIPE; pcmanfm-qt gets the usual default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = 0;
    int spawnErr = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnErr != 0) return "start pcmanfm-qt: " + std::string(std::strerror(spawnErr));

    // Where no desktop instance runs yet, pcmanfm-qt may become one and stay:
    // it is left running then, and the run goes on without it.
    for (int step = 0; step < waitSteps; ++step) {
        int status = 0;
        pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "pcmanfm-qt failed";
        if (ended < 0 && errno != EINTR) return "wait for pcmanfm-qt: " + std::string(std::strerror(errno));
        nanosleep(&pollStep, nullptr);
    }
    return "pcmanfm-qt is still running";
}

}  // namespace

Error setLxqtWallpaper(const std::string& absolutePath) {
    KeyFile before = profileSettings();
    std::string mode = before ? valueOf(before.get(), "WallpaperMode") : "";
    bool modeShowsNothing = mode.empty() || mode == "none";
    std::vector<std::string> arguments = {"--set-wallpaper=" + absolutePath};
    if (modeShowsNothing) arguments.push_back(std::string("--wallpaper-mode=") + shownMode);
    Error err = runPcmanfmQt(std::move(arguments));
    // After pcmanfm-qt has ended: a desktop instance has saved its settings by
    // then, and would otherwise overwrite these.
    saveProfile(absolutePath, modeShowsNothing);
    return err;
}
