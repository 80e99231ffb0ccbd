// KDE Plasma takes its wallpaper through a script run by the Plasma shell.
#include "plasma.h"

#include <glib.h>

#include <string>

#include "bus.h"
#include "setters.h"

namespace {

void appendUnicodeEscape(std::string& out, char16_t unit) {
    constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

}  // namespace

std::string javaScriptString(std::string_view utf8) {
    // JavaScript strings are UTF-16: GLib turns the text into its code units,
    // surrogate pairs included, once invalid bytes have become U+FFFD.
    gchar* valid = g_utf8_make_valid(utf8.data(), static_cast<gssize>(utf8.size()));
    glong length = 0;
    gunichar2* units = g_utf8_to_utf16(valid, -1, nullptr, &length, nullptr);
    g_free(valid);
    std::string out = "\"";
    for (glong i = 0; units != nullptr && i < length; ++i) {
        char16_t unit = units[i];
        bool plain = unit >= 0x20 && unit <= 0x7E && unit != '"' && unit != '\\' && unit != '<' && unit != '>';
        if (plain)
            out += static_cast<char>(unit);
        else
            appendUnicodeEscape(out, unit);
    }
    g_free(units);
    return out + "\"";
}

std::string plasmaWallpaperScript(std::string_view imageUri) {
    return "var image = " + javaScriptString(imageUri) +
           ";\n"
           "var all = desktops();\n"
           "for (var i = 0; i < all.length; i++) {\n"
           "    var desktop = all[i];\n"
           "    desktop.wallpaperPlugin = \"org.kde.image\";\n"
           "    desktop.currentConfigGroup = [\"Wallpaper\", \"org.kde.image\", \"General\"];\n"
           "    desktop.writeConfig(\"Image\", image);\n"
           "}\n";
}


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
