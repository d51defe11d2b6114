#include "shell/tray.hpp"

#include <cstdio>
#include <system_error>

#include "base/fail.hpp"
#include "shell/shell_ops.hpp"
#include "shell/tray_images.hpp"
#include "texts/translate.hpp"

namespace vorlo::tray {

namespace {

std::string allowing_text(std::string_view lang, const nlohmann::json& state, TimePoint now) {
    return copy::translate(lang, "tray.allowing", {{"time", countdown_text(seconds_left(state, now))}});
}

std::string status_text(std::string_view lang, const nlohmann::json& state, TimePoint now) {
    return copy::translate(lang, "tray.status", {{"word", status_word(lang, state, now)}});
}

}  // namespace

bool color_icons(const nlohmann::json& settings) {
    if (!settings.is_object()) return false;
    auto it = settings.find("tray_color_icons");
    return it != settings.end() && it->is_boolean() && it->get<bool>();
}

std::string icon_key(std::string_view state, bool color) {
    return std::string(state) + (color ? "|true" : "|false");
}

Blueprint blueprint(std::string_view lang, const nlohmann::json& state, const nlohmann::json& settings,
                    TimePoint now) {
    const std::string shown = icon_state(state);
    bool color = color_icons(settings);
    Blueprint b;
    b.menu = {
        {"status", status_text(lang, state, now), false},
        {"exit", exit_line(lang, state), false},
        {"", "", false},
        {"open", copy::translate(lang, "tray.open"), true},
        {"allow", copy::translate(lang, "tray.allow"), true},
        {"", "", false},
        {"quit", copy::translate(lang, "tray.quit"), true},
    };
    b.resume = {"resume", copy::translate(lang, "tray.resume"), true};
    b.icon_name = icon_name(shown, color);
    b.icon = icon_for(shown, color);
    b.template_icon = !color;
    b.tooltip = tooltip(lang, state, now);
    b.icon_key = icon_key(shown, color);
    return b;
}

Tray::Tray(std::weak_ptr<AppHandle> app, std::shared_ptr<TrayView> view, std::string icon_key, Clock clock)
    : app_(std::move(app)), view_(std::move(view)), clock_(std::move(clock)), icon_key_(std::move(icon_key)) {}

void Tray::refresh() {
    auto app = app_.lock();
    auto backend = app ? app->backend() : nullptr;
    if (!backend) return;
    const std::string lang = backend->language();
    const nlohmann::json state = backend->state();
    const std::string light = light_of(state);
    const TimePoint now = clock_.now();

    view_->set_text("status", status_text(lang, state, now));
    view_->set_text("exit", exit_line(lang, state));
    view_->set_text("open", copy::translate(lang, "tray.open"));
    view_->set_text("quit", copy::translate(lang, "tray.quit"));
    // While no daemon answers the slot holds the repair: the tray keeps a
    // way to act on a window nothing else can see.
    const bool silent = service_silent(state);
    view_->set_text("resume", copy::translate(lang, silent ? "tray.repair" : "tray.resume"));

    if (light == "allowed_temp") {
        view_->set_text("allow", allowing_text(lang, state, now));
        view_->set_enabled("allow", false);
        if (!resume_in_menu_.exchange(true)) view_->insert_resume(kResumePosition);
        if (!ticker_running_.exchange(true)) start_ticker();
    } else {
        view_->set_text("allow", copy::translate(lang, "tray.allow"));
        // A pause needs a daemon to open it.
        view_->set_enabled("allow", light != "off" && !silent);
        if (silent) {
            if (!resume_in_menu_.exchange(true)) view_->insert_resume(kResumePosition);
        } else if (resume_in_menu_.exchange(false)) {
            view_->remove_resume();
        }
    }

    // The tooltip first: a view that describes its image by the tooltip then
    // describes the new image by the new state's text.
    view_->set_tooltip(tooltip(lang, state, now));
    const bool color = color_icons(backend->settings());
    const std::string shown = icon_state(state);
    std::string key = icon_key(shown, color);
    {
        std::lock_guard lock(icon_mutex_);
        if (key != icon_key_) view_->set_icon(icon_name(shown, color), icon_for(shown, color), !color);
        icon_key_ = std::move(key);
    }
}

Tray::~Tray() { close(); }

void Tray::close() {
    os::StoppableThread ticker;
    {
        std::lock_guard lock(ticker_mutex_);
        closed_ = true;
        ticker = std::move(ticker_);
    }
    ticker.stop();
    ticker_running_ = false;
}

void Tray::start_ticker() {
    std::lock_guard lock(ticker_mutex_);
    if (closed_) {
        ticker_running_ = false;
        return;
    }
    // A countdown that has just ended (it clears the flag as it goes) is
    // joined before the next one takes its place.
    ticker_.stop();
    // The thread is the tray's own and joined by it, so it holds no share of it.
    auto started = os::StoppableThread::start([this](const os::StopSignal& stop) { run_ticker(stop); });
    if (!started) {
        // Without a thread the countdown stands still until the next state
        // event; the tray itself stays usable.
        ticker_running_ = false;
        std::fprintf(stderr, "[vastel] tray countdown not started: %s\n", started.error().text.c_str());
        return;
    }
    ticker_ = std::move(*started);
}

void Tray::run_ticker(const os::StopSignal& stop) {
    for (;;) {
        // Looked at before any member: the last share of the app, dropped
        // below, may have taken this tray with it (which asks for the stop).
        if (stop.requested()) return;
        clock_.sleep_second(stop);
        if (stop.requested()) return;
        auto app = app_.lock();
        auto backend = app ? app->backend() : nullptr;
        if (!backend) {
            ticker_running_ = false;
            return;
        }
        nlohmann::json state = backend->state();
        if (light_of(state) != "allowed_temp") {
            ticker_running_ = false;
            // A refresh that saw a new pause between the read above and the
            // clear found the flag still set and started no ticker: look once
            // more, and keep ticking when this thread wins the flag back.
            state = backend->state();
            bool expected = false;
            if (light_of(state) != "allowed_temp" || !ticker_running_.compare_exchange_strong(expected, true))
                return;
        }
        const std::string lang = backend->language();
        const TimePoint now = clock_.now();
        view_->set_text("allow", allowing_text(lang, state, now));
        view_->set_text("status", status_text(lang, state, now));
        view_->set_tooltip(tooltip(lang, state, now));
    }
}

void Tray::on_menu_event(std::string_view id) {
    auto app = app_.lock();
    if (!app) return;
    if (id == "open") {
        shell::show_main(*app);
    } else if (id == "quit") {
        shell::quit(*app);
    } else if (id == "allow") {
        shell::show_main(*app);
        app->emit("shell:confirm-allow-temp", nlohmann::json::object());
    } else if (id == "resume") {
        auto backend = app->backend();
        if (!backend) return;
        // The slot's command follows what it showed: the repair while no
        // daemon answers (as the window's repair runs it), else the resume.
        const bool repair = service_silent(backend->state());
        try {
            std::thread([weak = app_, backend, repair, now = clock_.now] {
                try {
                    if (!repair) {
                        // The state event shows the effect.
                        (void)backend->call("protect.resume", nullptr);
                        return;
                    }
                    // The repair's answer says what it found, which no
                    // window may be open to show.
                    const CallResult answer =
                        backend->call("health.fix", nlohmann::json{{"item_id", "fence_and_residue"}});
                    const nlohmann::json value(answer ? *answer : answer.error());
                    if (auto shown = weak.lock()) {
                        const std::string lang = backend->language();
                        shown->notify(copy::translate(lang, "notify.repair_title"),
                                      repair_answer_text(lang, value, backend->state(), now()));
                    }
                } catch (const std::exception&) {
                    // A repair that threw tells nothing; the state event shows what holds.
                }
            }).detach();
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "[vastel] resume not started: %s\n", e.what());
        }
    }
}

Result<std::shared_ptr<Tray>, std::string> build(const std::shared_ptr<AppHandle>& app, const CreateView& create,
                                                 Clock clock) {
    auto backend = app->backend();
    if (!backend) return unexpected(std::string("no backend"));
    Blueprint b = blueprint(backend->language(), backend->state(), backend->settings(), clock.now());
    VORLO_TRY(auto view, create(b));
    auto tray = std::make_shared<Tray>(app, std::move(view), b.icon_key, std::move(clock));
    app->shell_state().tray_present = true;
    tray->refresh();
    return tray;
}

}  // namespace vorlo::tray
