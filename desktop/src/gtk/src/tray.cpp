#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "base/fail.hpp"
#include "gtk_handle.hpp"
#include "shell/tray_images.hpp"

namespace vorlo::gtk {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

bool notifier_host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// A folder only this user can read, under the runtime folder, holding the
// tray images by name.
Result<std::filesystem::path, std::string> write_images() {
    std::string tmpl = std::string(g_get_user_runtime_dir()) + "/vastel-tray-XXXXXX";
    if (!mkdtemp(tmpl.data())) return unexpected(std::string("cannot create the image folder"));
    std::filesystem::path dir(tmpl);
    for (const auto& image : tray::all_icons()) {
        auto file = dir / (image.name + ".png");
        if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(image.png.data()),
                                 static_cast<gssize>(image.png.size()), nullptr))
            return unexpected(std::string("cannot write the tray images"));
    }
    return dir;
}

bool decodes(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return false;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader);
    g_object_unref(loader);
    return ok;
}

class IndicatorView final : public tray::TrayView, public std::enable_shared_from_this<IndicatorView> {
public:
    ~IndicatorView() override {
        // The process's tray lives until the app ends; this runs at exit only.
        if (resume_) g_object_unref(resume_);
    }

    Result<void> create(const tray::Blueprint& b) {
        VORLO_TRY(const auto dir, write_images());
        menu_ = gtk_menu_new();
        for (const auto& entry : b.menu) gtk_menu_shell_append(GTK_MENU_SHELL(menu_), make_item(entry));
        resume_ = make_item(b.resume);
        g_object_ref_sink(resume_);
        gtk_widget_show_all(menu_);
        indicator_ = app_indicator_new("vastel", b.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator_) return unexpected(std::string("cannot create the indicator"));
        app_indicator_set_icon_theme_path(indicator_, dir.c_str());
        icon_name_ = b.icon_name;
        title_ = b.tooltip;
        app_indicator_set_icon_full(indicator_, b.icon_name.c_str(), b.tooltip.c_str());
        app_indicator_set_title(indicator_, b.tooltip.c_str());
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    void set_handler(std::weak_ptr<tray::Tray> tray) { tray_ = std::move(tray); }

    bool set_text(std::string_view id, const std::string& text) override {
        return later([id = std::string(id), text](IndicatorView& v) {
            if (auto* item = v.item(id)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
        });
    }
    bool set_enabled(std::string_view id, bool enabled) override {
        return later([id = std::string(id), enabled](IndicatorView& v) {
            if (auto* item = v.item(id)) gtk_widget_set_sensitive(item, enabled);
        });
    }
    bool insert_resume(std::size_t position) override {
        return later([position](IndicatorView& v) {
            if (gtk_widget_get_parent(v.resume_)) return;
            gtk_menu_shell_insert(GTK_MENU_SHELL(v.menu_), v.resume_, static_cast<gint>(position));
            gtk_widget_show(v.resume_);
        });
    }
    bool remove_resume() override {
        return later([](IndicatorView& v) {
            if (gtk_widget_get_parent(v.resume_)) gtk_container_remove(GTK_CONTAINER(v.menu_), v.resume_);
        });
    }
    // Linux shows the image as drawn: no template tinting.
    bool set_icon(const std::string& name, std::span<const std::uint8_t> png, bool) override {
        if (!decodes(png)) return false;
        return later([name](IndicatorView& v) {
            v.icon_name_ = name;
            app_indicator_set_icon_full(v.indicator_, name.c_str(), v.title_.c_str());
        });
    }
    // The indicator has no tooltip: hosts show its title and the icon's
    // description, so both carry the text, and both follow every change (a
    // new language leaves the image as it is).
    bool set_tooltip(const std::string& text) override {
        return later([text](IndicatorView& v) {
            v.title_ = text;
            app_indicator_set_title(v.indicator_, text.c_str());
            app_indicator_set_icon_full(v.indicator_, v.icon_name_.c_str(), text.c_str());
        });
    }

private:
    static void activated(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<IndicatorView*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vastel-id"));
        if (!id) return;
        if (auto tray = self->tray_.lock()) tray->on_menu_event(id);
    }

    GtkWidget* make_item(const tray::MenuEntry& entry) {
        if (entry.id.empty()) return gtk_separator_menu_item_new();
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        g_object_set_data_full(G_OBJECT(item), "vastel-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(activated), this);
        items_[entry.id] = item;
        return item;
    }

    GtkWidget* item(const std::string& id) {
        auto it = items_.find(id);
        return it == items_.end() ? nullptr : it->second;
    }

    template <class Fn>
    bool later(Fn fn) {
        on_main_thread([weak = weak_from_this(), fn = std::move(fn)] {
            if (auto self = weak.lock()) fn(*self);
        });
        return true;
    }

    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* resume_ = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> items_;
    std::string title_;
    std::string icon_name_;
    std::weak_ptr<tray::Tray> tray_;
};

}  // namespace

Result<std::shared_ptr<tray::Tray>, std::string> build_tray(const std::shared_ptr<AppHandle>& app) {
    if (!notifier_host_present()) return unexpected(std::string("no status notifier host"));
    std::shared_ptr<IndicatorView> view;
    auto built = tray::build(app, [&](const tray::Blueprint& b) -> Result<std::shared_ptr<tray::TrayView>, std::string> {
        view = std::make_shared<IndicatorView>();
        VORLO_TRY_VOID(view->create(b));
        return std::shared_ptr<tray::TrayView>(view);
    });
    if (built) view->set_handler(*built);
    return built;
}

}  // namespace vorlo::gtk
