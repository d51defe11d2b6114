#pragma once
// The tray's rules without the window system: the menu it starts with, what
// each refresh changes, the countdown thread of a pause and the menu handler.
// The platform draws the tray and carries each change to its main thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "os/thread.hpp"

#include "shell/app_handle.hpp"
#include "shell/tray_text.hpp"

namespace vorlo::tray {

// One line of the menu; an empty id is a separator.
struct MenuEntry {
    std::string id;
    std::string text;
    bool enabled = false;
    bool operator==(const MenuEntry&) const = default;
};

// Everything the platform needs to create the tray.
struct Blueprint {
    std::vector<MenuEntry> menu;  // without resume
    MenuEntry resume;             // inserted at kResumePosition while paused
    std::string icon_name;
    std::span<const std::uint8_t> icon;
    bool template_icon = false;
    std::string tooltip;
    std::string icon_key;
};

inline constexpr std::size_t kResumePosition = 5;

// The tray the platform built. Each call may come from any thread; failures
// are answered false and ignored by the rules.
class TrayView {
public:
    virtual ~TrayView() = default;
    virtual bool set_text(std::string_view id, const std::string& text) = 0;
    virtual bool set_enabled(std::string_view id, bool enabled) = 0;
    virtual bool insert_resume(std::size_t position) = 0;
    virtual bool remove_resume() = 0;
    // Decodes the PNG (named by tray::icon_name) and shows it; false when it
    // does not decode.
    virtual bool set_icon(const std::string& name, std::span<const std::uint8_t> png, bool template_icon) = 0;
    virtual bool set_tooltip(const std::string& text) = 0;
};

// The clock of the countdown; tests drive both. The second's sleep ends at
// once when the tray closes.
struct Clock {
    std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
    std::function<void(const os::StopSignal&)> sleep_second = [](const os::StopSignal& stop) {
        stop.wait_for(std::chrono::seconds(1));
    };
};

// The colour flag: the setting tray_color_icons, true only as the boolean true.
bool color_icons(const nlohmann::json& settings);
// The image's state (icon_state) "|" "true"/"false".
std::string icon_key(std::string_view state, bool color);

// The tray as built from the backend's language, state and settings.
Blueprint blueprint(std::string_view lang, const nlohmann::json& state, const nlohmann::json& settings,
                    TimePoint now);

class Tray : public std::enable_shared_from_this<Tray> {
public:
    Tray(std::weak_ptr<AppHandle> app, std::shared_ptr<TrayView> view, std::string icon_key, Clock clock = {});
    ~Tray();  // close()
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Stops the countdown's thread and waits for it; no countdown starts
    // again. The app calls it as it quits, so the thread never runs on while
    // the process exits.
    void close();

    // Texts, enabled flags, the resume item, the image and the tooltip.
    void refresh();
    void on_menu_event(std::string_view id);

    bool ticker_running() const { return ticker_running_.load(); }
    bool resume_in_menu() const { return resume_in_menu_.load(); }

private:
    void start_ticker();
    void run_ticker(const os::StopSignal& stop);

    std::weak_ptr<AppHandle> app_;
    std::shared_ptr<TrayView> view_;
    Clock clock_;
    std::atomic<bool> resume_in_menu_{false};
    std::atomic<bool> ticker_running_{false};
    std::mutex ticker_mutex_;  // guards ticker_ and closed_; never held by the countdown
    os::StoppableThread ticker_;
    bool closed_ = false;
    std::mutex icon_mutex_;
    std::string icon_key_;
};

// Builds the tray through create (the platform's tray, or the error's text)
// and runs the first refresh; the backend must exist.
using CreateView = std::function<Result<std::shared_ptr<TrayView>, std::string>(const Blueprint&)>;
Result<std::shared_ptr<Tray>, std::string> build(const std::shared_ptr<AppHandle>& app, const CreateView& create,
                                                 Clock clock = {});

}  // namespace vorlo::tray
