#pragma once
// An AppHandle that records what the shell's rules asked of the platform.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_handle.hpp"

namespace vorlo::testing {

class RecordingApp final : public AppHandle {
public:
    struct Emitted {
        std::string event;
        nlohmann::json payload;
    };
    struct Notice {
        std::string title;
        std::string body;
    };

    explicit RecordingApp(std::optional<std::filesystem::path> config_dir = std::nullopt)
        : config_dir_(std::move(config_dir)) {}

    bool create_main_window(const std::string& init_script, bool visible) override {
        std::lock_guard lock(mutex_);
        if (!window_allowed_) return false;
        window_ = true;
        visible_ = visible;
        init_script_ = init_script;
        return true;
    }
    bool has_main_window() override {
        std::lock_guard lock(mutex_);
        return window_;
    }
    void show_main() override {
        std::lock_guard lock(mutex_);
        visible_ = true;
    }
    void hide_main() override {
        std::lock_guard lock(mutex_);
        visible_ = false;
    }
    bool request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_codes_.push_back(code);
        return true;
    }
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }
    void run_page_script(const std::string& script) override {
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
    }
    bool open_uri(std::string_view uri) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(uri);
        return true;
    }
    bool reveal_item(const std::filesystem::path& item) override {
        std::lock_guard lock(mutex_);
        revealed_.push_back(item);
        return true;
    }
    bool notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        notices_.push_back({std::string(title), std::string(body)});
        return true;
    }
    bool set_login_item(bool enable) override {
        std::lock_guard lock(mutex_);
        login_items_.push_back(enable);
        return true;
    }
    std::optional<std::string> build_tray() override {
        std::lock_guard lock(mutex_);
        ++tray_builds_;
        return tray_failure_;
    }
    void refresh_tray() override {
        std::lock_guard lock(mutex_);
        ++tray_refreshes_;
    }
    ReduceFlags reduce_flags() override { return flags_; }
    std::optional<AccentPair> accent_colors() override { return accent_; }
    std::optional<std::filesystem::path> config_dir() const override { return config_dir_; }
    std::optional<std::filesystem::path> data_dir() const override { return config_dir_; }
    std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
    std::string version() const override { return "0.1.7"; }

    // Setup for a test.
    void fail_window() { window_allowed_ = false; }
    void fail_tray(std::string why) { tray_failure_ = std::move(why); }
    void give_flags(ReduceFlags f) { flags_ = f; }
    void give_accent(AccentPair a) { accent_ = std::move(a); }
    void clear_accent() { accent_.reset(); }
    void open_window() { create_main_window("", true); }

    bool visible() const {
        std::lock_guard lock(mutex_);
        return visible_;
    }
    std::string init_script() const {
        std::lock_guard lock(mutex_);
        return init_script_;
    }
    std::vector<int> exit_codes() const {
        std::lock_guard lock(mutex_);
        return exit_codes_;
    }
    std::vector<Emitted> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::filesystem::path> revealed() const {
        std::lock_guard lock(mutex_);
        return revealed_;
    }
    std::vector<Notice> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    std::vector<bool> login_items() const {
        std::lock_guard lock(mutex_);
        return login_items_;
    }
    int tray_builds() const {
        std::lock_guard lock(mutex_);
        return tray_builds_;
    }
    int tray_refreshes() const {
        std::lock_guard lock(mutex_);
        return tray_refreshes_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> config_dir_;
    bool window_allowed_ = true;
    bool window_ = false;
    bool visible_ = false;
    std::string init_script_;
    std::vector<int> exit_codes_;
    std::vector<Emitted> events_;
    std::vector<std::string> scripts_;
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> revealed_;
    std::vector<Notice> notices_;
    std::vector<bool> login_items_;
    std::optional<std::string> tray_failure_;
    int tray_builds_ = 0;
    int tray_refreshes_ = 0;
    ReduceFlags flags_;
    std::optional<AccentPair> accent_;
};

}  // namespace vorlo::testing
