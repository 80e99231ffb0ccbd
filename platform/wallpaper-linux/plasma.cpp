// KDE Plasma takes its wallpaper through a script run by the Plasma shell.
#include <string>

#include "bus.h"
#include "choice.h"
#include "setters.h"

Error setPlasmaWallpaper(const std::string& absolutePath) {
    // The image enters the script as a file URI inside a string literal: the
    // name was cut from a web page, and the URI form is ASCII, which a D-Bus
    // string can carry whatever bytes the path holds.
    gchar* uri = g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr);
    if (uri == nullptr) return "the path has no file URI";
    std::string script = plasmaWallpaperScript(uri);
    g_free(uri);
    return withSessionBus([&](GDBusConnection* connection, GMainContext*) -> Error {
        return callBus(connection, "org.kde.plasmashell", "/PlasmaShell", "org.kde.PlasmaShell", "evaluateScript",
                       g_variant_new("(s)", script.c_str()), nullptr)
            .second;
    });
}
