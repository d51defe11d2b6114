#pragma once
// The shell's side of ShellHooks: the backend's events reach the page and the
// tray through here, and without a tray a change to "blocked", or to a
// service that does not answer, shows a system notification.
#include <memory>
#include <mutex>
#include <string>

#include "backend/shell_hooks.hpp"
#include "shell/app_handle.hpp"

namespace vorlo {

class AppShellHooks final : public ShellHooks {
public:
    // The hooks never keep the app alive: the backend that holds them is
    // itself held by the app.
    explicit AppShellHooks(std::weak_ptr<AppHandle> app) : app_(std::move(app)) {}

    void emit(std::string_view event, const nlohmann::json& payload) override;
    void apply_autostart(bool enable) override;
    bool open_url(std::string_view address) override;
    std::optional<std::filesystem::path> app_data_dir() const override;
    std::optional<std::filesystem::path> resource_dir() const override;
    std::string app_version() const override;

private:
    std::weak_ptr<AppHandle> app_;
    std::mutex light_mutex_;
    std::string last_shown_;  // tray::icon_state of the last state
};

}  // namespace vorlo
