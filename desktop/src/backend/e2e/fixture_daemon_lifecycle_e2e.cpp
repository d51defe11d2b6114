// The backend against the real daemon in its fixture mode, over time and in
// effect: a daemon killed and started again, settings the rules then hold.
// Run as the protected user, like the other fixture-daemon cases.
#include <sstream>

#include "fixture_daemon.hpp"

namespace vorlo {
namespace {

// The keeper never looks: the daemon killed is the test's to start again.
struct StillClock final : DaemonClock {
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    bool pause(std::chrono::milliseconds, const os::StopSignal& stop) override {
        while (!stop.wait_for(std::chrono::hours(1))) {
        }
        return true;
    }
};

// A daemon killed with protection on and a window open: the app says the
// service is not answering, names the window it last knew and claims no
// block. A daemon started after the window's end drops it before the first
// rules it loads, and the app's window is gone with it.
TEST(FixtureDaemon, ADaemonKilledWithAWindowOpenThenStartedAfterItsEnd) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    testing::TempDir root;
    DaemonRun d(root);
    d.start();
    d.receipt();
    testing::spit(root / "Library/LaunchDaemons/app.brenmoor.daemon.plist", "<plist/>");
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    BackendSeams seams;
    seams.daemon_clock = std::make_shared<StillClock>();
    auto b = RealBackend::create(fake_root_config(root.path(), app, root / "Users/alice"), seams);
    b->start(std::make_shared<testing::RecordingHooks>());
    ASSERT_TRUE(wait_for([&] { return b->daemon_call(Command::ProtectOn, json::object(), 30s).ok(); })) << d.log();
    auto window = b->call("protect.allow_temp", {{"confirm", true}, {"minutes", 15}});
    ASSERT_TRUE(window && (*window)["ok"] == true) << (window ? window->dump() : window.error().dump());
    const std::string until = (*window)["until"].get<std::string>();
    ASSERT_TRUE(wait_for([&] { return b->state()["light"] == "allowed_temp"; })) << b->state().dump();

    d.kill();
    ASSERT_TRUE(wait_for([&] { return b->state()["daemon"]["running"] == false; })) << b->state().dump();
    const json down = b->state();
    EXPECT_EQ(down["light"], "blocked");  // the alarm colour
    EXPECT_EQ(down["headline"], "后台服务没响应");
    EXPECT_EQ(down["detail"], "无法确认防火墙状态，直接上网窗口开到 " + until.substr(11, 5) + "，可能仍开着");
    EXPECT_EQ(down["action"]["id"], "repair");
    EXPECT_EQ(down["exit"]["condition"], "service_silent");
    EXPECT_EQ(down["temp_allow_until"], nullptr) << "no countdown the app cannot see";
    EXPECT_EQ(down.dump().find("已阻断"), std::string::npos) << down.dump();

    // The window ends while no daemon runs; the next one starts after it.
    const fs::path fence = root / kStateDir.string() / "fence.json";
    json stored = json::parse(testing::slurp(fence), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << testing::slurp(fence);
    const auto past = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() - 19;
    stored["temp_allow_until"] = past;
    testing::spit(fence, stored.dump());
    d.start();
    ASSERT_TRUE(d.serving()) << d.output();
    const std::string log = d.log();
    const auto dropped = log.rfind("fence: temporary allow window ended while the daemon was down; dropped");
    ASSERT_NE(dropped, std::string::npos) << log;
    EXPECT_LT(dropped, log.find("fence: deny stage applied", dropped)) << log;
    EXPECT_EQ(log.find("temporary allow window closed", dropped), std::string::npos) << "nothing left to close";
    EXPECT_EQ(json::parse(testing::slurp(fence), nullptr, false)["temp_allow_until"], nullptr);
    ASSERT_TRUE(wait_for([&] { return b->state()["daemon"]["running"] == true; })) << b->state().dump();
    const json back = b->state();
    EXPECT_NE(back["light"], "allowed_temp");
    EXPECT_EQ(back["temp_allow_until"], nullptr);
    EXPECT_EQ(back["detail"].get<std::string>().find("直接上网窗口"), std::string::npos) << back.dump();
}

// A setting the page calls in effect is in effect: an allowed port in the
// rules pf loaded, an own API address in Claude Code's managed settings.
TEST(FixtureDaemon, SettingsReachTheLoadedRulesAndTheManagedSettings) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    DaemonRun d;
    d.start();
    d.receipt();
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = backend_for(app, d.socket());
    b->start(std::make_shared<testing::RecordingHooks>());
    ASSERT_TRUE(wait_for([&] { return b->daemon_call(Command::ProtectOn, json::object(), 30s).ok(); })) << d.output();

    const fs::path loaded = d.root() / ".vastel-fixture/pf-loaded/com.brenmoor";
    // pf's expanded listing: "… port 7890:7899 group …" or "… port = 8118 …".
    auto blocks = [&](int port) {
        std::istringstream lines(testing::slurp(loaded));
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("block drop out quick on lo0")) continue;
            std::istringstream words(line.substr(line.find(" port ") + 6));
            std::string first, n;
            words >> first;
            if (first == "=" && (words >> n) && n == std::to_string(port)) return true;
            if (auto colon = first.find(':'); colon != std::string::npos &&
                std::atoi(first.substr(0, colon).c_str()) <= port && port <= std::atoi(first.substr(colon + 1).c_str()))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(blocks(7890)) << testing::slurp(loaded);

    auto ports = b->call("settings.set", {{"key", "allow_local_ports"}, {"value", {7890}}});
    ASSERT_TRUE(ports) << ports.error().dump();
    EXPECT_EQ(*ports, (json{{"applied", true}, {"error_code", nullptr}, {"ok", true}}));
    EXPECT_FALSE(blocks(7890)) << testing::slurp(loaded);
    EXPECT_TRUE(blocks(7891)) << testing::slurp(loaded);
    EXPECT_EQ(testing::slurp(d.state("allow-local-ports")), "7890\n");

    auto base = b->call("settings.set", {{"key", "custom_api_base"}, {"value", "https://gw.example.org"}});
    ASSERT_TRUE(base) << base.error().dump();
    EXPECT_EQ((*base)["applied"], true) << base->dump();
    std::string managed;
    for (const auto& e : fs::recursive_directory_iterator(d.root() / "Library/Application Support/ClaudeCode"))
        if (e.is_regular_file() && e.path().extension() == ".json") managed += testing::slurp(e.path());
    EXPECT_NE(managed.find("https://gw.example.org"), std::string::npos) << managed;
    EXPECT_EQ(managed.find("https://api.anthropic.com"), std::string::npos) << managed;

    // A port the rules cannot hold is refused before anything is saved.
    auto low = b->call("settings.set", {{"key", "allow_local_ports"}, {"value", {80, 7890}}});
    ASSERT_FALSE(low);
    EXPECT_EQ(low.error()["code"], "CONFIG_INVALID");
    EXPECT_EQ(b->settings()["allow_local_ports"], json({7890}));
}

}  // namespace
}  // namespace vorlo
