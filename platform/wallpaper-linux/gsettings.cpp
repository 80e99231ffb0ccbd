// The desktops that keep their wallpaper in GSettings.
#include <gio/gio.h>

#include <string>
#include <vector>

#include "desktop-common.h"
#include "setters.h"

namespace {

enum class Form { uri, path };

struct Key {
    const char* name;
    Form form;
};

// Where the GNOME family or Cinnamon is set to a plain colour ("none"), a
// picture set alone stays unseen. Their settings then place a picture the
// user picks zoomed (GNOME Settings' background panel does for any picture,
// Cinnamon's Backgrounds for the packaged ones), which is also the schemas'
// default. MATE's placements hold no "none".
constexpr const char* placementKey = "picture-options";
constexpr const char* noPicture = "none";
constexpr const char* pickedPlacement = "zoom";

// Sets each key of the schema that exists to the image, as a file URI or as a
// plain path, and the placement where it shows no picture; waits until the
// back end has stored them.
Error setKeys(const char* schemaId, const std::vector<Key>& keys, const std::string& absolutePath) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return "no GSettings schemas are installed";
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId, TRUE);
    if (schema == nullptr) return std::string("the schema ") + schemaId + " is not installed";
    // GLib escapes spaces and every other byte that a URI cannot hold. A
    // GSettings string is UTF-8, so a path of other bytes fits only as a URI.
    gchar* uri = g_filename_to_uri(absolutePath.c_str(), nullptr, nullptr);
    bool pathIsText = g_utf8_validate(absolutePath.data(), static_cast<gssize>(absolutePath.size()), nullptr);
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    // One change, as GNOME Settings writes it: the desktop never sees
    // the new placement with the old picture, nor the reverse.
    g_settings_delay(settings);
    for (const Key& key : keys) {
        if (!g_settings_schema_has_key(schema, key.name)) continue;
        if (key.form == Form::uri && uri != nullptr) g_settings_set_string(settings, key.name, uri);
        if (key.form == Form::path && pathIsText) g_settings_set_string(settings, key.name, absolutePath.c_str());
    }
    if (g_settings_schema_has_key(schema, placementKey)) {
        gchar* placement = g_settings_get_string(settings, placementKey);
        if (g_strcmp0(placement, noPicture) == 0) g_settings_set_string(settings, placementKey, pickedPlacement);
        g_free(placement);
    }
    g_settings_apply(settings);
    // dconf's back end sends writes to dconf-service after g_settings_apply
    // returns; a process that ends before they arrive loses them.
    g_settings_sync();
    g_object_unref(settings);
    g_free(uri);
    g_settings_schema_unref(schema);
    return {};
}

// GSettings gives a write no time limit (see runBounded), so it is given the
// desktop's.
Error setKeysBounded(const char* schemaId, std::vector<Key> keys, const std::string& absolutePath) {
    auto write = [schemaId, keys = std::move(keys), absolutePath] { return setKeys(schemaId, keys, absolutePath); };
    return askBounded(write, Error("the settings back end did not answer in time"));
}

}  // namespace

Error setGnomeWallpaper(const std::string& absolutePath) {
    return setKeysBounded("org.gnome.desktop.background",
                          {{"picture-uri", Form::uri}, {"picture-uri-dark", Form::uri}}, absolutePath);
}

Error setCinnamonWallpaper(const std::string& absolutePath) {
    return setKeysBounded("org.cinnamon.desktop.background", {{"picture-uri", Form::uri}}, absolutePath);
}

Error setMateWallpaper(const std::string& absolutePath) {
    return setKeysBounded("org.mate.background", {{"picture-filename", Form::path}}, absolutePath);
}
