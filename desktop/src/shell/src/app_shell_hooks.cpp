#include "shell/app_shell_hooks.hpp"

#include <chrono>

#include "shell/shell_ops.hpp"
#include "shell/tray_text.hpp"
#include "texts/translate.hpp"

namespace vorlo {

namespace {

std::string text_member(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) return {};
    auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void AppShellHooks::emit(std::string_view event, const nlohmann::json& payload) {
    auto app = app_.lock();
    if (!app) return;
    if (event != "state:changed") {
        app->emit(event, payload);
        return;
    }
    // The state as the tray's image tells it: a block, and a service that no
    // longer answers (which claims no block), each notify as it begins.
    const std::string shown = payload.is_object() ? tray::icon_state(payload) : std::string();
    std::string previous;
    {
        std::lock_guard lock(light_mutex_);
        previous = std::exchange(last_shown_, shown);
    }
    app->emit(event, payload);
    app->refresh_tray();
    // With a tray its icon already shows the state.
    if ((shown == "blocked" || shown == "silent") && previous != shown && !shell::tray_available(*app)) {
        auto backend = app->backend();
        std::string lang = backend ? backend->language() : std::string("zh-CN");
        // What the window says: its headline and detail.
        const std::string word = tray::status_word(lang, payload, std::chrono::system_clock::now());
        app->notify(copy::translate(lang, "notify.state_title", {{"word", word}}), text_member(payload, "detail"));
    }
}

void AppShellHooks::apply_autostart(bool enable) {
    if (auto app = app_.lock()) app->set_login_item(enable);
}

bool AppShellHooks::open_url(std::string_view address) {
    auto app = app_.lock();
    return app && shell::open_url(*app, address);
}

std::optional<std::filesystem::path> AppShellHooks::app_data_dir() const {
    auto app = app_.lock();
    return app ? app->data_dir() : std::nullopt;
}

std::optional<std::filesystem::path> AppShellHooks::resource_dir() const {
    auto app = app_.lock();
    return app ? app->resource_dir() : std::nullopt;
}

std::string AppShellHooks::app_version() const {
    auto app = app_.lock();
    return app ? app->version() : std::string();
}

}  // namespace vorlo
