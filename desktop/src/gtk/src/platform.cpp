#include "platform.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>
#include <system_error>

#include "os/files.hpp"

namespace vorlo::gtk {

namespace fs = std::filesystem;

namespace {

std::string file_uri(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

bool show_items_over_dbus(const std::string& uri) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    const char* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

bool open_uri(std::string_view uri) {
    std::string text(uri);
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error);
    g_clear_error(&error);
    return ok;
}

bool reveal_item(const fs::path& item) {
    if (show_items_over_dbus(file_uri(item))) return true;
    return open_uri(file_uri(item.parent_path()));
}

bool notify(std::string_view title, std::string_view body) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = notify_init("Vorlo"); });
    if (!ready) return false;
    NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
    GError* error = nullptr;
    gboolean shown = notify_notification_show(n, &error);
    g_clear_error(&error);
    g_object_unref(n);
    return shown;
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

bool set_login_item(const app::Environment& env, bool enable) {
    auto entry = app::autostart_entry_path(env);
    if (!entry) return false;
    std::error_code ec;
    if (!enable) {
        fs::remove(*entry, ec);
        return !ec;
    }
    auto exe = executable_path();
    if (!exe) return false;
    fs::create_directories(entry->parent_path(), ec);
    fs::path tmp = *entry;
    tmp += ".tmp";
    if (os::replace_file(tmp, *entry, app::autostart_entry(*exe))) return true;
    fs::remove(tmp, ec);
    return false;
}

}  // namespace vorlo::gtk
