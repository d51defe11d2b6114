#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "backend/real_backend.hpp"
#include "shell/commands.hpp"
#include "shell/shell_ops.hpp"
#include "shell/startup.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "recording_app.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;

app::Environment env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Waits until nothing holds the backend any more: the background worker's
// pass, which holds it while it runs, has ended.
void await_release(std::weak_ptr<Backend> backend) {
    for (int i = 0; i < 3000 && !backend.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Every file and link below `dir`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory() || e.is_symlink()) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

struct SetupRig {
    testing::TempDir dir;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>(dir / "cfg");

    // The set-up starts the normal app's background update worker. The rig
    // ends as the app ends (a second end after a test's own does nothing),
    // which stops that worker before the process's statics go; then it waits
    // for whatever still holds the backend to let go, so nothing outlives
    // the test's folders.
    ~SetupRig() {
        std::weak_ptr<Backend> backend = app->backend();
        app::shutdown(*app);
        app.reset();
        await_release(backend);
    }

    std::map<std::string, std::string> vars(std::map<std::string, std::string> extra = {}) const {
        extra.emplace("HOME", (dir / "home").string());
        extra.emplace("BRENMOOR_FAKE_ROOT", (dir / "root").string());
        return extra;
    }
};

TEST(Setup, TrayUnlessNoTrayIsExactlyOne) {
    struct Case {
        std::optional<std::string> no_tray;
        bool built;
    } cases[] = {{std::nullopt, true}, {"1", false}, {"yes", true}, {"0", true}, {"1 ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_tray.value_or("(unset)"));
        SetupRig rig;
        auto vars = rig.vars();
        if (c.no_tray) vars["VASTEL_NO_TRAY"] = *c.no_tray;
        ASSERT_TRUE(app::setup(rig.app, false, env_of(vars)).ok());
        EXPECT_EQ(rig.app->tray_builds(), c.built ? 1 : 0);
        EXPECT_EQ(rig.app->shell_state().tray_present.load(), c.built);
        EXPECT_TRUE(rig.app->visible());
        ASSERT_NE(rig.app->backend(), nullptr);
    }
}

TEST(Setup, TrayFailureIsReportedAndTheAppGoesOn) {
    SetupRig rig;
    rig.app->fail_tray("no status notifier host");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(app::setup(rig.app, false, env_of(rig.vars())).ok());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[vastel] tray unavailable: no status notifier host\n"), std::string::npos) << err;
    EXPECT_FALSE(rig.app->shell_state().tray_present.load());
}

TEST(Setup, ReadsShellJsonFlagsAndStartsHiddenAtLogin) {
    SetupRig rig;
    testing::spit(rig.dir / "cfg" / "shell.json", R"({"close_hint_shown":true})");
    rig.app->give_flags({true, true});
    rig.app->give_accent({"#007AFF", "#0062CC"});
    ASSERT_TRUE(app::setup(rig.app, true, env_of(rig.vars({{"VASTEL_NO_TRAY", "1"}}))).ok());
    EXPECT_FALSE(rig.app->visible());
    EXPECT_TRUE(rig.app->shell_state().close_hint_shown.load());
    EXPECT_EQ(rig.app->shell_state().a11y(), (ReduceFlags{true, true}));
    EXPECT_EQ(rig.app->init_script(), app::init_script({true, true}, AccentPair{"#007AFF", "#0062CC"}));
}

TEST(Setup, AWindowThatCannotBeMadeFailsTheSetup) {
    SetupRig rig;
    rig.app->fail_window();
    EXPECT_FALSE(app::setup(rig.app, false, env_of(rig.vars())).ok());
}

// A fake-root run whose HOME is below the root, as `make run` lays it out,
// keeps that HOME and writes nothing into the home or the configuration
// folder of the user the run belongs to.
TEST(Setup, AFakeRootRunWithItsHomeBelowTheRootWritesOnlyBelowTheRoot) {
    testing::TempDir dir;
    const fs::path root = dir / "root";
    const fs::path home = root / "Users/alice";
    const fs::path user_db_home = dir / "real-home";
    auto env = env_of({{"HOME", home.string()},
                       {"BRENMOOR_FAKE_ROOT", root.string()},
                       {"XDG_CONFIG_HOME", (dir / "real-config").string()},
                       {"BRENMOOR_RELEASE_URL", "file://" + (root / "release/latest.json").string()},
                       {"VASTEL_NO_TRAY", "1"}});
    EXPECT_EQ(app::home_repair(home.string(), user_db_home.string(), app::fake_root_of(env)), std::nullopt);
    auto entry = app::autostart_entry_path(env);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, home / ".config/autostart/app.brenmoor.desktop.desktop");

    auto app = std::make_shared<RecordingApp>(app::app_folder(env));
    ASSERT_TRUE(app::setup(app, false, env).ok());
    std::shared_ptr<Backend> backend = app->backend();
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(backend->call("settings.set", {{"key", "language"}, {"value", "en"}}).ok());
    (void)backend->call("state.get", nlohmann::json::object());
    app->shell_state().close_hint_shown = true;
    shell::save_shell_json(*app);
    std::weak_ptr<Backend> weak = backend;
    backend.reset();
    app::shutdown(*app);
    app.reset();
    await_release(weak);
    ASSERT_TRUE(weak.expired());

    const auto written = files_below(dir.path());
    std::string listed;
    for (const auto& f : written) listed += f + "\n";
    SCOPED_TRACE(listed);
    EXPECT_NE(std::find(written.begin(), written.end(),
                        "root/Users/alice/Library/Application Support/app.brenmoor.desktop/settings.json"),
              written.end());
    for (const auto& f : written) EXPECT_TRUE(f.starts_with("root/")) << f;
    EXPECT_FALSE(fs::exists(user_db_home));
    EXPECT_FALSE(fs::exists(dir / "real-config"));
}

TEST(Setup, TheLoginItemFollowsTheStoredSetting) {
    SetupRig rig;
    ASSERT_TRUE(app::setup(rig.app, false, env_of(rig.vars({{"VASTEL_NO_TRAY", "1"}}))).ok());
    EXPECT_EQ(rig.app->login_items(), std::vector<bool>{true});  // on from the first start
    EXPECT_TRUE(rig.app->backend()->call("settings.set", {{"key", "autostart"}, {"value", false}}).ok());
    EXPECT_EQ(rig.app->login_items(), (std::vector<bool>{true, false}));

    SetupRig again;
    auto later = std::make_shared<RecordingApp>(rig.dir / "cfg");
    again.app = later;
    ASSERT_TRUE(app::setup(later, false, env_of(rig.vars({{"VASTEL_NO_TRAY", "1"}}))).ok());
    EXPECT_EQ(later->login_items(), std::vector<bool>{false});
}

// A stop signal ends the app as its quit does, and the end stops the daemon
// child the backend started in the fake-root mode, with the daemon's own stop
// on SIGTERM.
TEST(Setup, AStopSignalEndsTheAppAndItsDaemonChild) {
    SetupRig rig;
    const fs::path daemon = rig.dir / "vasteld";
    testing::spit(daemon,
                  "#!/bin/sh\n"
                  "trap 'echo stopped > \"$0.stopped\"; exit 0' TERM\n"
                  "echo $$ > \"$0.pid\"\n"
                  "while :; do sleep 0.05; done\n");
    ::chmod(daemon.c_str(), 0755);
    ASSERT_TRUE(app::setup(rig.app, false, env_of(rig.vars({{"VASTEL_NO_TRAY", "1"}}))).ok());
    auto backend = std::dynamic_pointer_cast<RealBackend>(rig.app->backend());
    ASSERT_NE(backend, nullptr);
    InstallPlan plan;
    plan.program = daemon;
    plan.home = rig.dir / "home";
    plan.user = "u";
    backend->spawn_daemon_child(plan);
    ASSERT_TRUE(backend->keeper()->child_pid());
    // The pid is written once the stop is trapped.
    for (int i = 0; i < 3000 && testing::slurp(daemon.string() + ".pid").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(testing::slurp(daemon.string() + ".pid").empty());

    app::on_stop_signal(*rig.app);
    EXPECT_EQ(rig.app->exit_codes(), std::vector<int>{0});
    app::shutdown(*rig.app);
    EXPECT_EQ(testing::slurp(daemon.string() + ".stopped"), "stopped\n");
    EXPECT_FALSE(backend->keeper()->child_pid());
    EXPECT_EQ(rig.app->backend(), nullptr);
}

// A quit (the window closed without a tray, the tray's Quit) leaves the
// daemon child running, as the close hint promises.
TEST(Setup, AQuitLeavesTheDaemonChildRunning) {
    SetupRig rig;
    const fs::path daemon = rig.dir / "vasteld";
    testing::spit(daemon,
                  "#!/bin/sh\n"
                  "trap 'echo stopped > \"$0.stopped\"; exit 0' TERM\n"
                  "echo $$ > \"$0.pid\"\n"
                  "while :; do sleep 0.05; done\n");
    ::chmod(daemon.c_str(), 0755);
    ASSERT_TRUE(app::setup(rig.app, false, env_of(rig.vars({{"VASTEL_NO_TRAY", "1"}}))).ok());
    auto backend = std::dynamic_pointer_cast<RealBackend>(rig.app->backend());
    ASSERT_NE(backend, nullptr);
    backend->spawn_daemon_child(InstallPlan{.program = daemon, .user = "u", .home = rig.dir / "home"});
    for (int i = 0; i < 3000 && testing::slurp(daemon.string() + ".pid").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string pid_text = testing::slurp(daemon.string() + ".pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));

    app::shutdown(*rig.app);
    EXPECT_FALSE(backend->keeper()->child_pid());
    EXPECT_FALSE(backend->keeper()->keeping());
    backend.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(::kill(pid, 0), 0) << "still running";
    EXPECT_FALSE(fs::exists(daemon.string() + ".stopped"));

    // Ours to end: it was started by this test's backend.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(testing::slurp(daemon.string() + ".stopped"), "stopped\n");
}

}  // namespace
}  // namespace vorlo
