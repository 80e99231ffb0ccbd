// The desktops that keep their wallpaper in GSettings.
#include <gio/gio.h>

#include <string>
#include <vector>

#include "wallpaper-linux-bus.h"
#include "wallpaper-linux-setters.h"

namespace {

enum class Form { uri, path };

struct Key {
    const char* name;
    Form form;
};

// Sets each key of the schema that exists to the image, as a file URI or as a
// plain path, and waits until the back end has stored them.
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
    for (const Key& key : keys) {
        if (!g_settings_schema_has_key(schema, key.name)) continue;
        if (key.form == Form::uri && uri != nullptr) g_settings_set_string(settings, key.name, uri);
        if (key.form == Form::path && pathIsText) g_settings_set_string(settings, key.name, absolutePath.c_str());
    }
    // dconf's back end sends writes to dconf-service after g_settings_set
    // returns; a process that ends before they arrive loses them.
    g_settings_sync();
    g_object_unref(settings);
    g_free(uri);
    g_settings_schema_unref(schema);
    return {};
}

// What the waiting side and the writing thread share; the last of the two to
// let go of it frees it, so a writer left behind never touches freed memory.
struct Write {
    const char* schemaId = nullptr;
    std::vector<Key> keys;
    std::string absolutePath;
    GMutex lock{};
    GCond ended{};
    bool done = false;
    Error err;
    int holders = 2;
};

void release(Write* write) {
    g_mutex_lock(&write->lock);
    bool last = --write->holders == 0;
    g_mutex_unlock(&write->lock);
    if (!last) return;
    g_mutex_clear(&write->lock);
    g_cond_clear(&write->ended);
    delete write;
}

gpointer writeKeys(gpointer data) {
    auto* write = static_cast<Write*>(data);
    Error err = setKeys(write->schemaId, write->keys, write->absolutePath);
    g_mutex_lock(&write->lock);
    write->err = err;
    write->done = true;
    g_cond_signal(&write->ended);
    g_mutex_unlock(&write->lock);
    release(write);
    return nullptr;
}

// GSettings gives a write no time limit: with dconf, the usual back end,
// g_settings_sync waits for dconf-service's answer on the session bus, and
// connecting to that bus (inside dconf, out of reach of any timeout of ours)
// waits as long as the bus stays silent. So the write runs on a thread of its
// own and the run waits for it at most busTimeoutMs. A write still going then is
// abandoned: the refresh is at its end, the process exits soon after and the
// thread with it. The thread shares nothing with the run but the Write it holds
// a reference to, and blocks only inside GLib and dconf, which keep no state
// that ending the process could corrupt. A child process would be the other
// bounded way, but this process is multithreaded (libcurl, GDBus), where a
// child may not use GLib between fork and exec, and daywall has no command
// line through which to start a copy of itself.
Error setKeysBounded(const char* schemaId, std::vector<Key> keys, const std::string& absolutePath) {
    auto* write = new Write;
    write->schemaId = schemaId;
    write->keys = std::move(keys);
    write->absolutePath = absolutePath;
    g_mutex_init(&write->lock);
    g_cond_init(&write->ended);
    GThread* thread = g_thread_try_new("daywall-gsettings", writeKeys, write, nullptr);
    if (thread == nullptr) {
        write->holders = 1;
        release(write);
        return "could not start the settings writer";
    }
    g_thread_unref(thread);

    gint64 deadline = g_get_monotonic_time() + gint64{busTimeoutMs} * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock(&write->lock);
    while (!write->done)
        if (!g_cond_wait_until(&write->ended, &write->lock, deadline)) break;
    Error err = write->done ? write->err : Error("the settings back end did not answer in time");
    g_mutex_unlock(&write->lock);
    release(write);
    return err;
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
