#include <gtest/gtest.h>

#include "shell/app_shell_hooks.hpp"
#include "shell/shell_ops.hpp"
#include "shell/window_events.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "recording_app.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using app::WindowEvent;
using testing::RecordingApp;

// The later close: hidden into the tray, or the app ends.
void expect_closed(RecordingApp& handle, bool tray) {
    if (tray) {
        EXPECT_FALSE(handle.visible());
        EXPECT_TRUE(handle.exit_codes().empty());
    } else {
        EXPECT_EQ(handle.exit_codes(), std::vector<int>{0});
    }
}

TEST(CloseRule, FirstCloseExplainsThenHidesOrQuits) {
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "with a tray" : "without a tray");
        testing::TempDir dir;
        auto handle = std::make_shared<RecordingApp>(dir / "cfg");
        handle->open_window();
        handle->shell_state().tray_present = tray;
        handle->shell_state().ui_ready = true;

        EXPECT_TRUE(app::on_window_event(*handle, "main", WindowEvent::CloseRequested));
        ASSERT_EQ(handle->events().size(), 1u);
        EXPECT_EQ(handle->events()[0].event, "shell:close-requested");
        EXPECT_EQ(handle->events()[0].payload, (nlohmann::json{{"tray_available", tray}}));
        EXPECT_TRUE(handle->visible());
        // Asked for, not shown yet: nothing recorded.
        EXPECT_FALSE(handle->shell_state().close_hint_shown.load());
        EXPECT_FALSE(fs::exists(dir / "cfg" / "shell.json"));

        // The page shows it and says so.
        shell::close_hint_shown(*handle);
        EXPECT_EQ(testing::slurp(dir / "cfg" / "shell.json"), R"({"close_hint_shown":true})");
        EXPECT_FALSE(fs::exists(dir / "cfg" / "shell.json.tmp"));

        EXPECT_TRUE(app::on_window_event(*handle, "main", WindowEvent::CloseRequested));
        EXPECT_EQ(handle->events().size(), 1u);
        expect_closed(*handle, tray);
    }
}

// A close the page could not answer with the hint records nothing, and the
// window still closes on the next try; the next run explains again.
TEST(CloseRule, AHintNeverShownIsNotRecorded) {
    struct Case {
        const char* what;
        bool ui_ready;
        std::size_t events_first;  // the first close asks the page
    };
    const Case cases[] = {{"the page asked for the shell facts", true, 1}, {"no page yet", false, 0}};
    for (const auto& c : cases) {
        for (bool tray : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (tray ? ", with a tray" : ", without a tray"));
            testing::TempDir dir;
            auto handle = std::make_shared<RecordingApp>(dir / "cfg");
            handle->open_window();
            handle->shell_state().tray_present = tray;
            handle->shell_state().ui_ready = c.ui_ready;

            EXPECT_TRUE(app::on_window_event(*handle, "main", WindowEvent::CloseRequested));
            EXPECT_EQ(handle->events().size(), c.events_first);
            if (c.ui_ready) {
                EXPECT_TRUE(handle->visible());
                EXPECT_TRUE(handle->exit_codes().empty());
                EXPECT_TRUE(app::on_window_event(*handle, "main", WindowEvent::CloseRequested));
                EXPECT_EQ(handle->events().size(), 1u);
            }
            expect_closed(*handle, tray);
            EXPECT_FALSE(handle->shell_state().close_hint_shown.load());
            EXPECT_FALSE(fs::exists(dir / "cfg" / "shell.json"));
        }
    }
}

TEST(CloseRule, OtherWindowsAndEventsAreLeftAlone) {
    auto handle = std::make_shared<RecordingApp>();
    handle->open_window();
    EXPECT_FALSE(app::on_window_event(*handle, "other", WindowEvent::CloseRequested));
    EXPECT_FALSE(app::on_window_event(*handle, "main", WindowEvent::FocusGained));
    EXPECT_FALSE(app::on_window_event(*handle, "main", WindowEvent::Other));
    EXPECT_TRUE(handle->events().empty());
    EXPECT_FALSE(handle->shell_state().close_hint_shown.load());
}

TEST(ShellJson, OnlyABooleanCounts) {
    struct Case {
        const char* text;
        bool flag;
    } cases[] = {
        {R"({"close_hint_shown":true})", true},  {R"({"close_hint_shown": 1})", false},
        {R"({"close_hint_shown":"true"})", false}, {R"({"close_hint_shown":false})", false},
        {R"([true])", false},                     {"{not json", false},
        {"", false},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::spit(dir / "shell.json", c.text);
        EXPECT_EQ(shell::read_close_hint(dir / "shell.json"), c.flag);
    }
    EXPECT_FALSE(shell::read_close_hint(dir / "missing.json"));
}

TEST(ShellJson, APlantedFileIsRefusedAtOnce) {
    testing::TempDir dir;
    for (auto what : testing::kPlanted) {
        SCOPED_TRACE(testing::planted_name(what));
        testing::plant(dir / "shell.json", what);
        EXPECT_FALSE(shell::read_close_hint(dir / "shell.json"));
    }
}

TEST(ShellJson, AnUnwritableFolderKeepsTheFlagInMemory) {
    testing::TempDir dir;
    testing::spit(dir / "file", "x");  // the configuration folder's place holds a file
    auto handle = std::make_shared<RecordingApp>(dir / "file" / "cfg");
    handle->open_window();
    shell::hide_main(*handle, true);
    EXPECT_TRUE(handle->shell_state().close_hint_shown.load());
    EXPECT_FALSE(handle->visible());
}

// A state event as the backend emits it.
nlohmann::json state_with(const char* light) { return {{"light", light}, {"detail", std::string("why ") + light}}; }

// No daemon answers: the window's words, which claim no block.
nlohmann::json silent_state() {
    return {{"light", "blocked"},
            {"headline", "后台服务没响应"},
            {"detail", "无法确认防火墙状态，直接上网窗口开到 09:30，可能仍开着"},
            {"exit", {{"kind", "proxy"}, {"name", "Tokyo"}, {"condition", "service_silent"}}}};
}

// Without a tray a block, and a service gone silent, each notify once as
// they begin, with the window's headline and detail.
TEST(ShellHooksEmit, BlockedOrSilentNotifiesOnceAsItBeginsAndNeverWithATray) {
    struct Notice {
        const char* title;
        const char* body;
    };
    const Notice blocked{"Vorlo：已阻断", "why blocked"};
    const Notice silent{"Vorlo：后台服务没响应", "无法确认防火墙状态，直接上网窗口开到 09:30，可能仍开着"};
    struct Case {
        const char* what;
        bool tray;
        std::vector<nlohmann::json> states;
        std::vector<Notice> notices;
    } cases[] = {
        {"blocked twice", false, {state_with("blocked"), state_with("blocked")}, {blocked}},
        {"blocked, off, blocked", false, {state_with("blocked"), state_with("off"), state_with("blocked")}, {blocked, blocked}},
        {"silent twice", false, {silent_state(), silent_state()}, {silent}},
        {"silent, then blocked once the daemon answers", false, {silent_state(), state_with("blocked")}, {silent, blocked}},
        {"with a tray", true, {state_with("blocked"), silent_state(), state_with("blocked")}, {}},
        {"never blocked", false, {state_with("protected"), state_with("off")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto handle = std::make_shared<RecordingApp>();
        handle->shell_state().tray_present = c.tray;
        AppShellHooks hooks(handle);
        for (const auto& state : c.states) hooks.emit("state:changed", state);
        EXPECT_EQ(handle->events().size(), c.states.size());
        EXPECT_EQ(handle->tray_refreshes(), static_cast<int>(c.states.size()));
        ASSERT_EQ(handle->notices().size(), c.notices.size());
        for (std::size_t i = 0; i < c.notices.size(); ++i) {
            EXPECT_EQ(handle->notices()[i].title, c.notices[i].title);
            EXPECT_EQ(handle->notices()[i].body, c.notices[i].body);
        }
    }
}

TEST(ShellHooksEmit, OtherEventsPassUnchanged) {
    auto handle = std::make_shared<RecordingApp>();
    AppShellHooks hooks(handle);
    hooks.emit("progress", {{"op", "x"}, {"percent", 5}});
    hooks.emit("state:changed", "not an object");
    hooks.emit("state:changed", {{"light", 3}});
    ASSERT_EQ(handle->events().size(), 3u);
    EXPECT_EQ(handle->events()[0].payload, (nlohmann::json{{"op", "x"}, {"percent", 5}}));
    EXPECT_EQ(handle->tray_refreshes(), 2);
    EXPECT_TRUE(handle->notices().empty());

    hooks.apply_autostart(true);
    hooks.apply_autostart(false);
    EXPECT_EQ(handle->login_items(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(hooks.open_url("http://x"));
    EXPECT_TRUE(hooks.open_url("https://x"));
    EXPECT_EQ(handle->opened(), std::vector<std::string>{"https://x"});
    EXPECT_EQ(hooks.app_version(), "0.1.7");
}

TEST(ShellHooksEmit, AGoneAppTakesNothing) {
    auto handle = std::make_shared<RecordingApp>();
    AppShellHooks hooks(handle);
    handle.reset();
    hooks.emit("state:changed", state_with("blocked"));
    EXPECT_FALSE(hooks.open_url("https://x"));
    EXPECT_EQ(hooks.app_data_dir(), std::nullopt);
}

}  // namespace
}  // namespace vorlo
