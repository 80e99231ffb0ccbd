// The wallpaper on Linux desktops: the setter of the desktop that the session
// names; in LXDE and any other session, the ways of otherSessionFallbacks in
// turn until one works.
#include "wallpaper.h"

#include <gio/gio.h>

#include <cstdlib>

#include "wallpaper-linux/choice.h"
#include "wallpaper-linux/setters.h"

namespace {

GLogWriterOutput discardLogEntry(GLogLevelFlags, const GLogField*, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}
void discardLogMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
void discardPrint(const gchar*) {}

// GLib and its settings back ends warn on standard error (no session bus, the
// memory back end); the run's log is daywall's own lines only.
void silenceGlib() {
    g_log_set_writer_func(discardLogEntry, nullptr, nullptr);
    g_log_set_default_handler(discardLogMessage, nullptr);
    g_set_printerr_handler(discardPrint);
}

Error setOtherSessionWallpaper(Fallback fallback, const std::string& absolutePath) {
    switch (fallback) {
        case Fallback::pcmanfm:
            return setPcmanfmWallpaper(absolutePath);
        case Fallback::sway:
            return setSwayWallpaper(absolutePath);
        case Fallback::x11Root:
            return setX11RootWallpaper(absolutePath);
        case Fallback::portal:
            return setPortalWallpaper(absolutePath);
        case Fallback::gnomeKeys:
            break;
    }
    return setGnomeWallpaper(absolutePath);
}

}  // namespace

void setWallpaper(const std::string& absolutePath) {
    silenceGlib();
    // GIO's files go through the gvfs module where it is installed, which
    // first connects to the session bus with no time limit; the setters touch
    // local files only (GSettings' keyfile back end), so GIO's own local VFS
    // does. Set before any thread of the setters reads the environment.
    g_setenv("GIO_USE_VFS", "local", TRUE);
    // Whether the desktop took the image is not the run's concern: every
    // setter's error is dropped here, once it has chosen the fallback.
    switch (desktopFromEnvironment(std::getenv)) {
        case Desktop::gnome:
            setGnomeWallpaper(absolutePath);
            return;
        case Desktop::cinnamon:
            setCinnamonWallpaper(absolutePath);
            return;
        case Desktop::mate:
            setMateWallpaper(absolutePath);
            return;
        case Desktop::xfce:
            setXfceWallpaper(absolutePath);
            return;
        case Desktop::kde:
            setPlasmaWallpaper(absolutePath);
            return;
        case Desktop::lxqt:
            setLxqtWallpaper(absolutePath);
            return;
        case Desktop::lxde:
        case Desktop::other:
            for (Fallback fallback : otherSessionFallbacks(std::getenv))
                if (setOtherSessionWallpaper(fallback, absolutePath).empty()) return;
            return;
    }
}
