// The backend against the real daemon in its fixture mode, over time: a
// daemon stopped with SIGSTOP (its socket open, nothing answered) and
// resumed, settings saved meanwhile, and protection turned off and on again
// and again. Run as the protected user, like the other fixture-daemon cases.
#include <sys/socket.h>

#include <algorithm>
#include <sstream>

#include "fixture_daemon.hpp"

namespace vorlo {
namespace {

// The daemon serving `socket`: the process that listens on it, as the
// socket's own credentials name it (the test started it).
pid_t daemon_pid(const fs::path& socket) {
    auto fd = DaemonClient::connect(socket);
    if (!fd) return -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
    return peer.pid;
}

// Stops a process for the guard's life, as a hung daemon would be: its
// socket stays open and nothing on it is answered.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// The last state the shell was sent: what the page shows (the backend sends
// them in order).
json shown(const testing::RecordingHooks& hooks) {
    const auto events = hooks.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->event == "state:changed") return it->payload;
    return nullptr;
}

std::string managed_settings(const fs::path& root) {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(root / "Library/Application Support/ClaudeCode"))
        if (e.is_regular_file() && e.path().extension() == ".json") text += testing::slurp(e.path());
    return text;
}

// Whether the rules pf loaded block the group's traffic to a local port
// (pf's expanded listing: "… port 7890:7899 group …" or "… port = 8118 …").
bool blocks_port(const fs::path& loaded, int port) {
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
}

// A daemon stopped with a direct-access window open: within seconds the app
// says the service is not answering and names the window it last knew
// (the rules loaded still pass the group out), a command ends at once saying
// so instead of spinning, and settings saved meanwhile wait. Resumed, the
// daemon is heard again and the settings reach the rules and Claude Code's
// managed settings; only then does the page call them in effect.
TEST(FixtureDaemon, ADaemonStoppedAndResumed) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    testing::TempDir root;
    DaemonRun d(root);
    d.start();
    d.receipt();
    testing::spit(root / "Library/LaunchDaemons/app.brenmoor.daemon.plist", "<plist/>");
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = RealBackend::create(fake_root_config(root.path(), app, root / "Users/alice"));
    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    ASSERT_TRUE(wait_for([&] { return b->daemon_call(Command::ProtectOn, json::object(), 30s).ok(); })) << d.log();
    auto window = b->call("protect.allow_temp", {{"confirm", true}, {"minutes", 15}});
    ASSERT_TRUE(window && (*window)["ok"] == true) << (window ? window->dump() : window.error().dump());
    const std::string until = (*window)["until"].get<std::string>();
    ASSERT_TRUE(wait_for([&] { return b->state()["light"] == "allowed_temp"; })) << b->state().dump();
    const fs::path loaded = root / ".vastel-fixture/pf-loaded/com.brenmoor";
    const std::string rules = testing::slurp(loaded);
    ASSERT_NE(rules.find("pass out quick inet all"), std::string::npos) << rules;

    const pid_t pid = daemon_pid(d.socket());
    ASSERT_GT(pid, 0);
    Stopped stopped(pid);
    ASSERT_TRUE(wait_for([&] { return b->state()["daemon"]["running"] == false; })) << b->state().dump();
    for (const json& st : {b->state(), shown(*hooks)}) {
        EXPECT_EQ(st["light"], "blocked") << st.dump();  // the alarm colour, claiming no block
        EXPECT_EQ(st["headline"], "后台服务没响应") << st.dump();
        EXPECT_EQ(st["detail"], "无法确认防火墙状态，直接上网窗口开到 " + until.substr(11, 5) + "，可能仍开着");
        EXPECT_EQ(st["exit"]["condition"], "service_silent");
        EXPECT_EQ(st.dump().find("已隔离"), std::string::npos) << st.dump();
    }
    EXPECT_EQ(testing::slurp(loaded), rules) << "the window the app names may still be open: its rules stand";

    const auto began = std::chrono::steady_clock::now();
    auto resumed = b->call("protect.resume", json::object());
    ASSERT_TRUE(resumed) << resumed.error().dump();
    EXPECT_EQ((*resumed)["detail"], "NOT_ANSWERING") << resumed->dump();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "bounded, not the command's five minutes";

    auto ports = b->call("settings.set", {{"key", "allow_local_ports"}, {"value", {7890}}});
    ASSERT_TRUE(ports) << ports.error().dump();
    EXPECT_EQ((*ports)["applied"], false);
    auto base = b->call("settings.set", {{"key", "custom_api_base"}, {"value", "https://gw.example.org"}});
    ASSERT_TRUE(base) << base.error().dump();
    const json waiting = {{"standing", "waiting"}, {"error_code", nullptr}, {"detail", nullptr}};
    EXPECT_EQ(b->state()["settings_effect"], (json{{"allow_local_ports", waiting}, {"custom_api_base", waiting}}));
    EXPECT_EQ(shown(*hooks)["settings_effect"], b->state()["settings_effect"]) << "the page says the same";

    stopped.resume();
    ASSERT_TRUE(wait_for([&] {
        return b->state()["settings_effect"]["allow_local_ports"]["standing"] == "in_effect";
    })) << b->state().dump() << d.log();
    EXPECT_EQ(b->state()["daemon"]["running"], true);
    EXPECT_EQ(b->state()["settings_effect"]["custom_api_base"]["standing"], "in_effect");
    EXPECT_EQ(testing::slurp(d.root() / "Library/Application Support/Brenmoor/main/allow-local-ports"), "7890\n");
    const std::string managed = managed_settings(d.root());
    EXPECT_NE(managed.find("https://gw.example.org"), std::string::npos) << managed;
    // The resume ran out unsent: the window is still there to close.
    ASSERT_TRUE(b->call("protect.resume", json::object()));
    ASSERT_TRUE(wait_for([&] { return b->state()["light"] != "allowed_temp"; })) << b->state().dump();
    EXPECT_FALSE(blocks_port(loaded, 7890)) << testing::slurp(loaded);
    EXPECT_TRUE(blocks_port(loaded, 7891)) << testing::slurp(loaded);
    EXPECT_EQ(shown(*hooks)["settings_effect"]["allow_local_ports"]["standing"], "in_effect");

    // Isolation off: the rules are gone, and the ports are not called in
    // effect, only kept for when it is on again.
    ASSERT_TRUE(b->call("protect.off", {{"confirm", true}}));
    ASSERT_TRUE(b->call("settings.set", {{"key", "allow_local_ports"}, {"value", {7890, 8118}}}));
    EXPECT_EQ(b->state()["settings_effect"]["allow_local_ports"]["standing"], "when_on") << b->state().dump();
    EXPECT_EQ(b->state()["evidence"]["rules_present"], false);
}

// Isolation turned off and on again twenty times, as from the page: after
// each the state the page was last sent is the daemon's own, and none sent
// is older than one sent before it.
TEST(FixtureDaemon, OffAndOnTwentyTimesShowTheDaemonsState) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    testing::TempDir root;
    // A Claude in the daemon's /Users/alice: something to isolate.
    const fs::path version = root / "Users/alice/.local/share/claude/versions/2.0.14";
    fs::create_directories(version.parent_path());
    fs::create_directories(root / "Users/alice/.local/bin");
    testing::spit(version, "#!/bin/sh\necho '2.0.14 (Claude Code)'\n");
    ::chmod(version.c_str(), 0755);
    fs::create_symlink(version, root / "Users/alice/.local/bin/claude");
    DaemonRun d(root);
    d.start();
    d.receipt();
    ASSERT_TRUE(d.serving()) << d.output();
    testing::Tinyproxy proxy(testing::free_port());
    ASSERT_TRUE(proxy.ready());
    testing::HttpServer internet;
    testing::TempDir app;
    BackendConfig c;
    c.data_dir = app / "data";
    c.home = app / "home";
    c.socket_path = d.socket();
    c.probe_target = BackendConfig::ProbeTarget{"127.0.0.1", internet.port()};
    auto b = RealBackend::create(c);
    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    ASSERT_TRUE(wait_for([&] { return b->daemon_call(Command::ProtectOn, json::object(), 30s).ok(); })) << d.output();
    auto exit = b->call("exit.set_proxy", {{"url", "http://127.0.0.1:" + std::to_string(proxy.port())}});
    ASSERT_TRUE(exit && (*exit)["ok"] == true) << (exit ? exit->dump() : exit.error().dump()) << d.log();
    // The light and the words: what the page shows, and what the daemon says.
    auto words = [](const json& st) { return json{st.value("light", ""), st.value("headline", "")}; };
    auto daemons = [&] {
        auto got = b->daemon_call(Command::StateGet, json::object(), 30s);
        return got ? words(*got) : json("no answer");
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto off = b->call("protect.off", {{"confirm", true}});
        ASSERT_TRUE(off && (*off)["ok"] == true) << (off ? off->dump() : off.error().dump());
        EXPECT_EQ(shown(*hooks)["light"], "off");
        EXPECT_EQ(words(shown(*hooks)), daemons());
        auto on = b->call("protect.on", json::object());
        ASSERT_TRUE(on) << on.error().dump();
        EXPECT_NE(shown(*hooks)["light"], "off") << on->dump();
        EXPECT_EQ(words(shown(*hooks)), daemons());
    }
    // One built earlier may follow only where it says what the last said.
    std::uint64_t last = 0;
    json said;
    for (const auto& e : hooks->events()) {
        if (e.event != "state:changed") continue;
        json content = e.payload;
        const auto seq = content.value("seq", std::uint64_t{0});
        content.erase("seq");
        if (seq < last) {
            EXPECT_EQ(content, said) << "an older state after a newer one";
        }
        last = std::max(last, seq);
        said = std::move(content);
    }
}

}  // namespace
}  // namespace vorlo
