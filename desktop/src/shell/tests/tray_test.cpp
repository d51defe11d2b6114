/*
 * Drives the tray's menu, tooltip, image and pause countdown without a real platform tray, backend
 * or clock. ScriptedBackend supplies states and answers, ModelView records what the tray asks the
 * platform to show, and TestClock lets a test decide when a second passes. The TrayModel fixture
 * sets the backend on the app and then builds the tray; a test changes the scripted state, calls
 * refresh or sends a menu event, and reads the view. The countdown and the backend calls may
 * finish on other threads, so the fakes lock their data and tests wait with eventually for those
 * results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "shell/tray.hpp"
#include "shell/tray_images.hpp"
#include "recording_app.hpp"
#include "testing/eventually.hpp"

namespace vorlo::tray {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::RecordingApp;

const TimePoint kStart = TimePoint(std::chrono::seconds(1772366400));  // 2026-03-01T12:00:00Z

// The pause ends 90 seconds after kStart, so the countdown reads 01:30 until the clock first
// ticks.
json paused_state() { return {{"light", "allowed_temp"}, {"temp_allow_until", "2026-03-01T12:01:30Z"}}; }

// One mutex guards the scripted values because tests change them while the tray reads from other
// threads. Hooks are copied or taken out under the lock and run after it is released, which lets
// them call set_state and the other setters without deadlocking on this non-recursive mutex.
class ScriptedBackend final : public Backend {
public:
    // The call is recorded before the after-hook runs, so seeing it in calls() does not prove that
    // the hook has finished or the answer has been returned.
    CallResult call(std::string_view command, json args) override {
        std::function<void()> after;
        // Optional so that it can be declared outside the locked block and filled inside it,
        // without first constructing some placeholder answer.
        std::optional<CallResult> answer;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({std::string(command), args});
            answer = answer_;
            after = after_call_;
        }
        if (after) after();
        return std::move(*answer);
    }
    json state() override {
        std::function<json()> hook;
        {
            std::lock_guard lock(mutex_);
            // The hook is cleared as it is taken, so it serves one read. A refresh started from
            // inside the hook then reads state_ instead of entering the hook again.
            hook = std::exchange(next_read_, nullptr);
            if (!hook) return state_;
        }
        return hook();
    }
    std::string language() const override {
        std::lock_guard lock(mutex_);
        return language_;
    }
    json settings() const override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    void start(std::shared_ptr<ShellHooks>) override {}

    void set_state(json s) {
        std::lock_guard lock(mutex_);
        state_ = std::move(s);
    }
    void set_settings(json s) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(s);
    }
    void set_language(std::string lang) {
        std::lock_guard lock(mutex_);
        language_ = std::move(lang);
    }
    // What every call answers, and what happens before it returns.
    void set_answer(CallResult answer, std::function<void()> after = nullptr) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        after_call_ = std::move(after);
    }
    // The next read of the state answers hook() instead.
    void on_next_read(std::function<json()> hook) {
        std::lock_guard lock(mutex_);
        next_read_ = std::move(hook);
    }
    std::vector<std::pair<std::string, json>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    json state_ = {{"light", "protected"}};
    json settings_ = json::object();
    std::string language_ = "en";
    std::function<json()> next_read_;
    std::vector<std::pair<std::string, json>> calls_;
    CallResult answer_ = nlohmann::ordered_json::object();
    std::function<void()> after_call_;
};

// The menu as the platform would show it, kept from the blueprint on.
class ModelView final : public TrayView {
public:
    // The built image is not put into icons_, so icons() lists just the changes made after the
    // build and an empty list means the first image was kept.
    explicit ModelView(const Blueprint& b) : menu_(b.menu), resume_(b.resume), tooltip_(b.tooltip) {}

    // Through find this also reaches the resume entry while it is outside the menu, so its text
    // can be set before it is inserted. An unknown id is ignored and still reported as success.
    bool set_text(std::string_view id, const std::string& text) override {
        std::lock_guard lock(mutex_);
        if (auto* e = find(id)) e->text = text;
        return true;
    }
    bool set_enabled(std::string_view id, bool enabled) override {
        std::lock_guard lock(mutex_);
        if (auto* e = find(id)) e->enabled = enabled;
        return true;
    }
    // The entry goes in front of the one now at position, which must not exceed the menu's size.
    // With status, exit, separator, open and allow at 0 to 4, position 5 puts it right after
    // allow.
    bool insert_resume(std::size_t position) override {
        std::lock_guard lock(mutex_);
        ++inserts_;
        menu_.insert(menu_.begin() + static_cast<std::ptrdiff_t>(position), resume_);
        return true;
    }
    // The entry is saved back before it is erased, so texts set while it was in the menu survive
    // until the next insert. Removing it when it is absent does nothing.
    bool remove_resume() override {
        std::lock_guard lock(mutex_);
        if (auto it = std::find_if(menu_.begin(), menu_.end(), [](auto& e) { return e.id == "resume"; });
            it != menu_.end()) {
            resume_ = *it;
            menu_.erase(it);
        }
        return true;
    }
    // The image is recorded even when decoding is set to fail, which lets a test count attempts as
    // well as successes.
    bool set_icon(const std::string&, std::span<const std::uint8_t> png, bool template_icon) override {
        std::lock_guard lock(mutex_);
        icons_.push_back({std::vector<std::uint8_t>(png.begin(), png.end()), template_icon});
        return decodes_;
    }
    bool set_tooltip(const std::string& text) override {
        std::lock_guard lock(mutex_);
        tooltip_ = text;
        return true;
    }

    std::vector<MenuEntry> menu() const {
        std::lock_guard lock(mutex_);
        return menu_;
    }
    // Falls back to the spare resume entry when it is not in the menu, so finding it here does not
    // show that it is visible; ids() in the fixture tells that. Other unknown ids give a default
    // entry.
    MenuEntry item(std::string_view id) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : menu_)
            if (e.id == id) return e;
        return id == "resume" ? resume_ : MenuEntry{};
    }
    std::string tooltip() const {
        std::lock_guard lock(mutex_);
        return tooltip_;
    }
    int inserts() const {
        std::lock_guard lock(mutex_);
        return inserts_;
    }
    std::vector<std::pair<std::vector<std::uint8_t>, bool>> icons() const {
        std::lock_guard lock(mutex_);
        return icons_;
    }
    void fail_decoding() { decodes_ = false; }

private:
    // The caller must hold mutex_. The pointer is valid until menu_ next changes, because an
    // insert or erase moves the entries. Separators have an empty id, so an empty id would find
    // the first of them.
    MenuEntry* find(std::string_view id) {
        for (auto& e : menu_)
            if (e.id == id) return &e;
        return id == "resume" ? &resume_ : nullptr;
    }
    mutable std::mutex mutex_;
    std::vector<MenuEntry> menu_;
    MenuEntry resume_;
    std::string tooltip_;
    int inserts_ = 0;
    std::vector<std::pair<std::vector<std::uint8_t>, bool>> icons_;
    // Atomic because fail_decoding writes it without taking the mutex.
    std::atomic<bool> decodes_{true};
};

// The ticker's clock: now moves only when the test says, and each sleep waits
// for a tick the test releases.
struct TestClock {
    std::mutex mutex;
    std::condition_variable cv;
    TimePoint now = kStart;
    // Ticks not yet used up by a sleep. A tick released before the countdown thread has gone to
    // sleep is therefore kept, and its next sleep returns at once.
    int ticks = 0;
    bool open = false;
    // Ids are added on the first sleep and not removed, so the size counts the distinct threads
    // that have slept so far, not those asleep now. A second countdown thread would show up as 2.
    std::set<std::thread::id> sleepers;

    // Time and the tick count move under one lock, so a thread woken by this tick already sees the
    // new time.
    void tick() {
        std::lock_guard lock(mutex);
        now += 1s;
        ++ticks;
        cv.notify_all();
    }
    // From here on sleeps return at once, without moving the time, so a countdown thread can run
    // to its end during teardown.
    void release_all() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    std::size_t sleeper_threads() {
        std::lock_guard lock(mutex);
        return sleepers.size();
    }
};

// Both functions hold the shared pointer, so the clock lives as long as the tray or its thread
// still has a copy.
Clock clock_of(const std::shared_ptr<TestClock>& c) {
    Clock clock;
    clock.now = [c] {
        std::lock_guard lock(c->mutex);
        return c->now;
    };
    // Waits in 5 ms slices because a stop request does not notify this condition variable; the
    // loop has to look at the signal itself. Leaving uses up one tick if there is one, and the
    // check keeps the count from going below zero when the clock was opened or a stop came first.
    clock.sleep_second = [c](const os::StopSignal& stop) {
        std::unique_lock lock(c->mutex);
        c->sleepers.insert(std::this_thread::get_id());
        while (!(c->open || c->ticks > 0) && !stop.requested()) c->cv.wait_for(lock, 5ms);
        if (c->ticks > 0) --c->ticks;
    };
    return clock;
}

using vorlo::testing::eventually;

// The backend is attached in SetUp, but building is left to the test, so that it can script the
// state the first menu is made from.
class TrayModel : public ::testing::Test {
protected:
    void SetUp() override { app->set_backend(backend); }
    // Ends a countdown in an order that works: the state stops being a pause, then the sleeps are
    // released, so the thread's next read finds nothing to count. The wait keeps it from running
    // on into the next test. Tests that built no tray skip it.
    void TearDown() override {
        backend->set_state({{"light", "off"}});
        clock->release_all();
        if (tray) {
            EXPECT_TRUE(eventually([&] { return !tray->ticker_running(); }));
        }
    }

    // Runs the real build with a factory that keeps the blueprint and the view for inspection. A
    // failed ASSERT here returns from this helper alone and leaves tray null; the calling test
    // goes on.
    void build_tray() {
        auto built = build(
            app,
            [&](const Blueprint& b) -> Result<std::shared_ptr<TrayView>, std::string> {
                blueprint = b;
                view = std::make_shared<ModelView>(b);
                return std::shared_ptr<TrayView>(view);
            },
            clock_of(clock));
        ASSERT_TRUE(built) << built.error();
        tray = *built;
    }

    // Shows the menu as its ids in order, with "-" for a separator, so a test can compare the
    // layout apart from texts and enabled flags.
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& e : view->menu()) out.push_back(e.id.empty() ? "-" : e.id);
        return out;
    }

    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    Blueprint blueprint;
    std::shared_ptr<ModelView> view;
    std::shared_ptr<Tray> tray;
};

// The resume entry is handed over separately in the blueprint and is absent from the menu while
// isolation is on. The icon key joins the image's name and the colour setting, giving
// "protected|false". The exit line shows the channel's name and leaves the latency out.
TEST_F(TrayModel, BuildsTheMenuInOrder) {
    backend->set_state({{"light", "protected"}, {"exit", {{"kind", "key"}, {"name", "Tokyo"}, {"latency_ms", 42}}}});
    build_tray();
    EXPECT_TRUE(app->shell_state().tray_present);
    const std::vector<MenuEntry> want = {
        {"status", "● Isolated", false},
        {"exit", "Channel: Tokyo", false},
        {"", "", false},
        {"open", "Open Vorlo", true},
        {"allow", "Pause isolation for 15 minutes…", true},
        {"", "", false},
        {"quit", "Quit", true},
    };
    EXPECT_EQ(blueprint.menu, want);
    EXPECT_EQ(view->menu(), want);
    EXPECT_EQ(blueprint.resume, (MenuEntry{"resume", "Resume isolation", true}));
    EXPECT_EQ(blueprint.tooltip, "Vorlo: Isolated, channel Tokyo");
    EXPECT_EQ(blueprint.icon_key, "protected|false");
    EXPECT_TRUE(blueprint.template_icon);
    EXPECT_TRUE(std::ranges::equal(blueprint.icon, icon_for("protected", false)));
    EXPECT_EQ(blueprint.icon_name, "vastel-protected-mono");
    EXPECT_TRUE(view->icons().empty());  // the first refresh keeps the built image
}

TEST_F(TrayModel, PauseCountsDownAndResumeFollowsTheLight) {
    backend->set_state(paused_state());
    build_tray();
    EXPECT_EQ(view->item("allow"), (MenuEntry{"allow", "Isolation paused · 01:30", false}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"status", "exit", "-", "open", "allow", "resume", "-", "quit"}));
    EXPECT_EQ(view->tooltip(), "Vorlo: Isolation paused · 01:30");
    EXPECT_TRUE(tray->ticker_running());

    // The clock moves to 12:00:01, which leaves 89 seconds of the pause, shown as 01:29.
    clock->tick();
    EXPECT_TRUE(eventually([&] { return view->item("allow").text == "Isolation paused · 01:29"; }));
    EXPECT_TRUE(eventually([&] { return view->tooltip() == "Vorlo: Isolation paused · 01:29"; }));
    // Read without waiting, so the tray must have written the status line by the time both the
    // allow entry and the tooltip show the new second.
    EXPECT_EQ(view->item("status").text, "● Isolation paused · 01:29");

    // The pause ends: the state event's refresh restores allow and drops resume.
    backend->set_state({{"light", "protected"}});
    tray->refresh();
    EXPECT_EQ(view->item("allow"), (MenuEntry{"allow", "Pause isolation for 15 minutes…", true}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"status", "exit", "-", "open", "allow", "-", "quit"}));
    // The refresh above does not end the countdown thread, which is still asleep. One more tick
    // lets it read the new state, find no pause and stop.
    clock->tick();
    EXPECT_TRUE(eventually([&] { return !tray->ticker_running(); }));
}

// With isolation off there is nothing to pause and nothing to resume, so allow is shown disabled
// and the slot stays empty. Blocked still counts as isolated, which makes allow usable again.
TEST_F(TrayModel, OffDisablesAllowWithoutResume) {
    backend->set_state({{"light", "off"}});
    build_tray();
    EXPECT_FALSE(view->item("allow").enabled);
    EXPECT_EQ(ids(), (std::vector<std::string>{"status", "exit", "-", "open", "allow", "-", "quit"}));
    EXPECT_FALSE(tray->ticker_running());
    backend->set_state({{"light", "blocked"}});
    tray->refresh();
    EXPECT_TRUE(view->item("allow").enabled);
}

// With no daemon answering, the tray claims no block, offers the state's
// repair in the resume slot and no pause; the slot's press runs the repair.
TEST_F(TrayModel, NoDaemonOffersTheRepairInsteadOfAPause) {
    const json silent = {{"light", "blocked"},
                         {"headline", "Service not answering"},
                         {"detail", "The background service isn't answering, so the firewall can't be checked"},
                         {"exit", {{"kind", "proxy"}, {"name", "Tokyo"}, {"condition", "service_silent"}}}};
    backend->set_state(silent);
    build_tray();
    EXPECT_EQ(view->item("status").text, "● Service not answering");
    EXPECT_EQ(view->tooltip(), "Vorlo: Service not answering, channel Tokyo");
    // The light is "blocked" here, yet the key says "silent": the exit's condition picks the
    // image, so the two kinds of blocked do not look alike.
    EXPECT_EQ(blueprint.icon_key, "silent|false");
    EXPECT_TRUE(std::ranges::equal(blueprint.icon, icon_for("silent", false)));
    EXPECT_FALSE(view->item("allow").enabled);
    EXPECT_EQ(ids(), (std::vector<std::string>{"status", "exit", "-", "open", "allow", "resume", "-", "quit"}));
    EXPECT_EQ(view->item("resume").text, "Repair");
    tray->on_menu_event("resume");
    EXPECT_TRUE(eventually([&] { return backend->calls().size() == 1; }));
    EXPECT_EQ(backend->calls()[0].first, "health.fix");
    EXPECT_EQ(backend->calls()[0].second, (json{{"item_id", "fence_and_residue"}}));

    // The daemon is back: blocked by the channel, the slot goes.
    backend->set_state({{"light", "blocked"}, {"exit", {{"kind", "proxy"}, {"name", "Tokyo"}, {"condition", "unreachable"}}}});
    tray->refresh();
    EXPECT_EQ(view->item("status").text, "● Blocked");
    // One image change since the build, from silent to blocked, although the light itself stayed
    // the same.
    ASSERT_EQ(view->icons().size(), 1u);
    EXPECT_TRUE(std::ranges::equal(view->icons()[0].first, icon_for("blocked", false)));
    EXPECT_TRUE(view->item("allow").enabled);
    EXPECT_EQ(ids(), (std::vector<std::string>{"status", "exit", "-", "open", "allow", "-", "quit"}));
}

// The repair's answer, which no window may be open to show, is told in a
// notification: what it found, in the state the daemon gave when it answers
// again.
TEST_F(TrayModel, TheRepairsAnswerIsNotified) {
    using nlohmann::ordered_json;
    const json silent = {{"light", "blocked"}, {"exit", {{"kind", "proxy"}, {"name", "Tokyo"}, {"condition", "service_silent"}}}};
    struct Case {
        const char* name;
        CallResult answer;
        json state_after;
        const char* body;
    };
    const Case cases[] = {
        {"the daemon answers again",
         ordered_json{{"ok", true}, {"error_code", nullptr}, {"service", {{"answering", true}, {"started_by", "keeper"}}}},
         {{"light", "protected"}}, "The background service answers again: Isolated"},
        {"still silent",
         ordered_json{{"ok", false}, {"error_code", "DAEMON_NOT_RUNNING"}, {"detail", "STILL_SILENT"},
                      {"service", {{"answering", false}, {"started_by", "launchd"}}}},
         silent, "The background service was started again but still isn't answering"},
        {"the prompt cancelled", ordered_json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "USER_CANCELLED"}},
         silent, "No system permission yet, not isolated"},
        {"the daemon was back: the row repaired", ordered_json{{"ok", true}, {"error_code", nullptr}}, {{"light", "protected"}},
         "Fixed"},
        {"refused", unexpected(ordered_json{{"code", "UNKNOWN_SETTING"}}), silent, "That didn't work — please try again"},
    };
    backend->set_state(silent);
    build_tray();
    // Each row first goes back to the silent state and refreshes, because the slot's press means
    // repair in that state and resume otherwise.
    for (const auto& c : cases) {
        backend->set_state(silent);
        tray->refresh();
        const std::size_t before = app->notices().size();
        // The state changes before the call returns, as it would when a repair brings the daemon
        // back. The notification must therefore read the state after the answer: the first row's
        // body ends in "Isolated", the word for the new state.
        backend->set_answer(c.answer, [&, state = c.state_after] { backend->set_state(state); });
        tray->on_menu_event("resume");
        // Notices pile up over the rows, so the wait is for one more than before. An ASSERT is
        // needed because the checks below call back() on the list.
        ASSERT_TRUE(eventually([&] { return app->notices().size() == before + 1; })) << c.name;
        EXPECT_EQ(app->notices().back().title, "Vorlo: Repair") << c.name;
        EXPECT_EQ(app->notices().back().body, c.body) << c.name;
    }
    for (const auto& [command, args] : backend->calls()) EXPECT_EQ(command, "health.fix");
}

// The tray is built while protected, so the eight refreshes race over the same change from no
// resume entry to one. If checking for the entry and inserting it were not one step, the menu
// could end up with two.
TEST_F(TrayModel, ConcurrentRefreshesInsertResumeOnceAndStartOneTicker) {
    build_tray();
    backend->set_state(paused_state());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { tray->refresh(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(view->inserts(), 1);
    EXPECT_EQ(ids(), (std::vector<std::string>{"status", "exit", "-", "open", "allow", "resume", "-", "quit"}));
    EXPECT_TRUE(eventually([&] { return clock->sleeper_threads() == 1; }));
    // Waiting for the first sleeper cannot rule out a second one that starts late, so a short
    // pause gives it time to appear before the count is checked again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(clock->sleeper_threads(), 1u);
}

// The image is sent again when its key changes, not on each refresh. A coloured image is passed
// with template_icon false, since the platform would otherwise redraw it in a single colour.
TEST_F(TrayModel, ImageChangesOnlyWithLightOrColourSetting) {
    build_tray();
    tray->refresh();
    EXPECT_TRUE(view->icons().empty());

    backend->set_settings({{"tray_color_icons", true}});
    tray->refresh();
    tray->refresh();
    ASSERT_EQ(view->icons().size(), 1u);
    EXPECT_TRUE(std::ranges::equal(view->icons()[0].first, icon_for("protected", true)));
    EXPECT_FALSE(view->icons()[0].second);

    backend->set_settings({{"tray_color_icons", "yes"}});  // only the boolean true counts
    backend->set_state({{"light", "blocked"}});
    tray->refresh();
    ASSERT_EQ(view->icons().size(), 2u);
    EXPECT_TRUE(std::ranges::equal(view->icons()[1].first, icon_for("blocked", false)));
    EXPECT_TRUE(view->icons()[1].second);

    // A failed image still counts as the current one.
    view->fail_decoding();
    backend->set_state({{"light", "needs_look"}});
    tray->refresh();
    tray->refresh();
    // Three and not four: the second refresh finds the key unchanged and does not retry the image
    // that failed to decode.
    EXPECT_EQ(view->icons().size(), 3u);
}

// Each state as the backend gives it: the window's word in the menu and the
// tooltip, and an image of the state's own.
TEST_F(TrayModel, EachStateShowsTheWindowsWordAndItsOwnImage) {
    struct Case {
        json state;
        const char* status;
        const char* image;
    };
    const Case cases[] = {
        {{{"light", "protected"}, {"headline", "Isolated"}, {"detail", "Claude is inside its isolation channel"}},
         "● Isolated", "protected"},
        {{{"light", "needs_look"}, {"headline", "Leak"}, {"detail", "Some site lookups went around the channel"}},
         "● Leak", "needs_look"},
        {{{"light", "needs_look"}, {"headline", "Working"}, {"detail", "The last clean didn't finish. Continue it or undo it."}},
         "● Working", "working"},
        {{{"light", "blocked"}, {"headline", "Blocked"}, {"detail", "Can't reach the channel"},
          {"exit", {{"condition", "unreachable"}}}},
         "● Blocked", "blocked"},
        {{{"light", "blocked"}, {"headline", "Service not answering"},
          {"detail", "The firewall can't be checked; a direct-access window until 09:30 may still be open"},
          {"exit", {{"condition", "service_silent"}}}},
         "● Service not answering", "silent"},
        {paused_state(), "● Isolation paused · 01:30", "allowed_temp"},
        {{{"light", "off"}, {"headline", "Not isolated"}}, "● Not isolated", "off"},
    };
    // Starting from off, the last row's state, makes the first row a change of image too. No two
    // neighbouring rows share an image, which is what lets the final count equal the number of
    // rows.
    backend->set_state({{"light", "off"}});
    build_tray();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        backend->set_state(c.state);
        tray->refresh();
        EXPECT_EQ(view->item("status").text, c.status);
        // Skips the bullet and the blank after it by their length in bytes, 3 + 1 in UTF-8,
        // because the tooltip carries the same words without the bullet.
        EXPECT_EQ(view->tooltip(), std::string("Vorlo: ") + (c.status + std::string_view("● ").size()));
        ASSERT_FALSE(view->icons().empty());
        EXPECT_TRUE(std::ranges::equal(view->icons().back().first, icon_for(c.image, false)));
    }
    EXPECT_EQ(view->icons().size(), std::size(cases));
}

// The language is read again on refresh, so a change shows without rebuilding the tray. The
// Chinese tooltip uses a full-width colon with no blank after it. The clock does not tick here, so
// the paused step stays at 01:30 although a countdown is running.
TEST_F(TrayModel, TooltipFollowsTheStateAndTheLanguage) {
    backend->set_language("zh-CN");
    build_tray();
    EXPECT_EQ(view->tooltip(), "Vorlo：已隔离");

    struct Step {
        const char* lang;
        json state;
        const char* want;
    };
    const Step steps[] = {
        {"zh-CN", paused_state(), "Vorlo：解除隔离 · 01:30"},
        {"zh-CN", {{"light", "protected"}}, "Vorlo：已隔离"},
        {"en", {{"light", "protected"}}, "Vorlo: Isolated"},
        {"en", {{"light", "blocked"}}, "Vorlo: Blocked"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.want);
        backend->set_language(step.lang);
        backend->set_state(step.state);
        tray->refresh();
        EXPECT_EQ(view->tooltip(), step.want);
    }
}

TEST_F(TrayModel, TickerKeepsRunningWhenAPauseStartsWhileItStops) {
    backend->set_state(paused_state());
    build_tray();
    ASSERT_TRUE(tray->ticker_running());

    // The ticker's next read sees the old pause over; before it clears its
    // flag, a new pause arrives and its refresh finds the flag still set.
    json next_pause = {{"light", "allowed_temp"}, {"temp_allow_until", "2026-03-01T12:10:00Z"}};
    // Runs inside the countdown thread's own read. It starts the new pause and refreshes while
    // that thread still counts as running, then hands back the old, finished state, so the thread
    // sees a reason to stop that no longer holds.
    backend->on_next_read([&] {
        backend->set_state(next_pause);
        tray->refresh();
        return json{{"light", "protected"}};
    });
    clock->tick();
    // The tick moved the clock to 12:00:01, so a pause ending at 12:10:00 has 9 minutes 59 seconds
    // left. Had the thread stopped on the stale state, nothing would be counting this pause.
    EXPECT_TRUE(eventually([&] { return view->item("allow").text == "Isolation paused · 09:59"; }));
    EXPECT_TRUE(tray->ticker_running());
    clock->tick();
    EXPECT_TRUE(eventually([&] { return view->item("allow").text == "Isolation paused · 09:58"; }));
    // The same thread carried on; a replacement started beside it would have added a second id.
    EXPECT_EQ(clock->sleeper_threads(), 1u);
}

// The app quitting during a pause: the countdown's thread, asleep until the
// next second, is woken and joined, and no countdown starts again.
TEST_F(TrayModel, ClosingEndsTheCountdownThread) {
    backend->set_state(paused_state());
    build_tray();
    ASSERT_TRUE(tray->ticker_running());
    // Closing is worth testing once the thread is really asleep, so wait until it has entered its
    // first sleep.
    ASSERT_TRUE(eventually([&] { return clock->sleeper_threads() == 1; }));
    tray->close();  // returns once the thread has ended; the clock never ticked
    EXPECT_FALSE(tray->ticker_running());
    const std::string before = view->item("allow").text;
    // The state is still a pause, which would normally start a countdown; after close it must not.
    // The text stays at 01:30 through this refresh because the clock has not moved.
    tray->refresh();
    EXPECT_FALSE(tray->ticker_running());
    clock->tick();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(view->item("allow").text, before);
    EXPECT_EQ(clock->sleeper_threads(), 1u);
}

// Opening and then hiding the window gives a window that exists but is not visible, so the
// visibility checks show that the menu events brought it back.
TEST_F(TrayModel, MenuEvents) {
    app->open_window();
    app->hide_main();
    build_tray();

    tray->on_menu_event("open");
    EXPECT_TRUE(app->visible());

    app->hide_main();
    tray->on_menu_event("allow");
    EXPECT_TRUE(app->visible());
    // Allow does not pause anything by itself: it shows the window and sends it an event to ask
    // for confirmation, and no backend call is made at this point.
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].event, "shell:confirm-allow-temp");
    EXPECT_EQ(app->events()[0].payload, json::object());

    tray->on_menu_event("resume");
    EXPECT_TRUE(eventually([&] { return backend->calls().size() == 1; }));
    // The light is protected here, so the slot's press means resume and not the repair, and the
    // command goes out with null arguments.
    EXPECT_EQ(backend->calls()[0].first, "protect.resume");
    EXPECT_TRUE(backend->calls()[0].second.is_null());

    // The status line and an unknown id must have no effect: the event count stays at 1 and no
    // exit is requested.
    tray->on_menu_event("status");
    tray->on_menu_event("nonsense");
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_TRUE(app->exit_codes().empty());

    tray->on_menu_event("quit");
    EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
}

// The view factory's error is passed through unchanged, and the app must not be told that a tray
// exists. The fixture's tray stays null, so teardown has no countdown to wait for.
TEST_F(TrayModel, BuildErrorLeavesNoTray) {
    auto built = build(app, [](const Blueprint&) -> Result<std::shared_ptr<TrayView>, std::string> {
        return unexpected(std::string("no status notifier host"));
    });
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "no status notifier host");
    EXPECT_FALSE(app->shell_state().tray_present);
}

}  // namespace
}  // namespace vorlo::tray
