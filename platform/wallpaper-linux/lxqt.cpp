// LXQt's desktop, pcmanfm-qt, takes a new wallpaper on its command line and
// hands it to the instance that draws the desktop, which saves it in its
// profile's settings.conf.
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "../spawn-posix.h"
#include "desktop-common.h"
#include "setters.h"

namespace {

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
// the profile does not hold them yet: pcmanfm-qt saves neither when no desktop
// instance runs, and some releases never save a mode given on the command line.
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

}  // namespace

Error setLxqtWallpaper(const std::string& absolutePath) {
    KeyFile before = profileSettings();
    std::string mode = before ? valueOf(before.get(), "WallpaperMode") : "";
    bool modeShowsNothing = mode.empty() || mode == "none";
    // An argument vector, not a shell line: the path is text from a web page.
    // Where no desktop instance runs yet, pcmanfm-qt may become one and stay:
    // it is left running then, and the run goes on without it.
    std::vector<std::string> argv = {"pcmanfm-qt", "--set-wallpaper=" + absolutePath};
    if (modeShowsNothing) argv.push_back(std::string("--wallpaper-mode=") + shownMode);
    Error err = runQuietly(argv, desktopWaitMs).second;
    // After pcmanfm-qt has ended: a desktop instance has saved its settings by
    // then, and would otherwise overwrite these.
    saveProfile(absolutePath, modeShowsNothing);
    return err;
}
