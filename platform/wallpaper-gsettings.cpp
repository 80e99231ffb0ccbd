// The wallpaper on the GNOME family of desktops, through GSettings.
#include "wallpaper.h"

#include <gio/gio.h>

namespace {

constexpr const char* backgroundSchema = "org.gnome.desktop.background";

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

}  // namespace

void setWallpaper(const std::string& absolutePath) {
    silenceGlib();
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, backgroundSchema, TRUE);
    if (schema == nullptr) return;
    // GLib escapes spaces and every other byte that a URI cannot hold.
    gchar* uri = g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        g_settings_set_string(settings, "picture-uri", uri);
        if (g_settings_schema_has_key(schema, "picture-uri-dark"))
            g_settings_set_string(settings, "picture-uri-dark", uri);
        g_settings_sync();
        g_object_unref(settings);
        g_free(uri);
    }
    g_settings_schema_unref(schema);
}
