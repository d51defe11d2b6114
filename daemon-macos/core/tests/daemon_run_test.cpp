// The daemon program run as its callers run it: a fixture root, the stand-in
// engine, clients that really are the protected user (or are not).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon_run_util.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonRun;
using testing::error_of;
using testing::eventually;
using testing::kPass;
using testing::kWgQuickText;
using testing::slurp;
using testing::spit;
using testing::texts;

TEST(DaemonRun, WithoutAReceiptItServesStateOnly) {
    DaemonRun d;
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();

    const auto lines = texts(d.log());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "vasteld 0.1.7 starting for id main (fixture mode)");
    EXPECT_EQ(lines[1], std::string("sing-box: ") + VORLO_SING_BOX + " (1.13)");
    EXPECT_EQ(lines[2], "NOT_INSTALLED: no install receipt; serving state only");
    EXPECT_EQ(lines[3], "rpc: listening on " + d.socket().string());

    auto status = nlohmann::json::parse(slurp(d.state("engine-status.json")), nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status["engine"], nullptr);
    EXPECT_EQ(status["fence"].dump(), R"({"enabled":true,"engine_pass":true,"temp_allow_until":null})");
    EXPECT_EQ(status["daemon"]["version"], "0.1.7");

    auto state = d.ask("state.get", {{"lang", "en"}});
    ASSERT_TRUE(state && state->ok) << error_of(state);
    ASSERT_TRUE(state->result);
    const auto& st = *state->result;
    EXPECT_EQ(st["daemon"].dump(), R"({"platform":"macos","running":true,"version":"0.1.7"})");
    EXPECT_EQ(st["exit"]["kind"], "none");
    EXPECT_EQ(st["evidence"]["rules_present"], false);
    EXPECT_EQ(st["pending"], nullptr);
    EXPECT_EQ(st["surfaces"].size(), 3u);

    // Confirmation is asked for before the install.
    EXPECT_EQ(error_of(d.ask("protect.off")), "PERMISSION_DENIED CONFIRM_REQUIRED");
    EXPECT_EQ(error_of(d.ask("protect.off", {{"confirm", true}})), "PERMISSION_DENIED NOT_INSTALLED");
    EXPECT_EQ(error_of(d.ask("protect.on")), "PERMISSION_DENIED NOT_INSTALLED");
    if (testing::test_user().cross_uid) {
        EXPECT_EQ(error_of(d.ask("state.get", {}, 0, 0)), "PERMISSION_DENIED PEER_REFUSED");
    }

    EXPECT_EQ(d.finish(SIGTERM), 0);
    EXPECT_EQ(d.output(), kPass + "\n");
    EXPECT_FALSE(fs::exists(d.socket()));
    EXPECT_EQ(texts(d.log()).back(), "vasteld stopped");
}

TEST(DaemonRun, WithAReceiptTheFenceComesBackDenyingFirst) {
    DaemonRun d;
    d.receipt();
    spit(d.state("secrets/proxy.json"), R"({"url":"socks5://10.0.0.2:1080"})");
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    const std::string log = d.log();
    EXPECT_NE(log.find(" fence: deny stage applied (engine port withheld)\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" exit: own proxy \"10.0.0.2:1080\" loaded\n"), std::string::npos) << log;
    // The port is passed only once the engine is up and a probe answered.
    EXPECT_LT(log.find("fence: deny stage"), log.find("engine: started on proxy"));
    EXPECT_LT(log.find("engine: started on proxy"), log.find("fence: engine port passed (health probe answered)"));
    EXPECT_LT(log.find("exit: engine up"), log.find("rpc: listening"));
    auto fence = nlohmann::json::parse(slurp(d.state("fence.json")), nullptr, false);
    ASSERT_TRUE(fence.is_object());
    EXPECT_EQ(fence["engine_pass"], true);
    EXPECT_EQ(fence["enabled"], true);

    // The receipt's gate opens.
    EXPECT_EQ(error_of(d.ask("protect.on")), "ok");
    const auto u = testing::test_user();
    if (u.cross_uid) {
        // A fenced program runs as the user too, with the install group.
        EXPECT_EQ(error_of(d.ask("state.get", {}, u.uid, u.gid, {7777})), "PERMISSION_DENIED PEER_REFUSED");
        EXPECT_EQ(error_of(d.ask("state.get", {}, u.uid, 7777)), "PERMISSION_DENIED PEER_REFUSED");
    }
    EXPECT_EQ(d.finish(SIGINT), 0);
    EXPECT_EQ(d.output(), kPass + "\n");
    EXPECT_EQ(texts(d.log()).back(), "vasteld stopped");
}

TEST(DaemonRun, StartUpBranches) {
    struct Case {
        const char* what;
        std::string fence;                        // fence.json, or empty
        std::optional<std::string> proxy, identity;  // secrets
        std::vector<std::string> want;            // log lines, in this order
        std::vector<std::string> absent;
    };
    const std::string past = std::to_string(std::time(nullptr) - 60);
    const std::string future = std::to_string(std::time(nullptr) + 600);
    const Case cases[] = {
        {"protection off", R"({"enabled":false,"engine_pass":true,"temp_allow_until":null,"session_until":null})",
         R"({"url":"socks5://10.0.0.2:1080"})", std::nullopt,
         {"fence: protection is off (protect.off); not applying rules", "exit: own proxy \"10.0.0.2:1080\" loaded"},
         {"fence: deny stage"}},
        {"session ended while down",
         R"({"enabled":true,"engine_pass":true,"temp_allow_until":null,"session_until":)" + past + "}",
         std::nullopt, kWgQuickText,
         {"session: over since ",
          "fence: deny stage applied (engine port withheld)", "exit: key file \"WireGuard\" loaded"},
         {}},
        {"window ended while down",
         R"({"enabled":true,"engine_pass":true,"temp_allow_until":)" + past + R"(,"session_until":null})",
         R"({"url":"socks5://10.0.0.2:1080"})", std::nullopt,
         {"fence: temporary allow window ended while the daemon was down; dropped",
          "fence: deny stage applied (engine port withheld)", "exit: own proxy \"10.0.0.2:1080\" loaded"},
         {}},
        {"window still open",
         R"({"enabled":true,"engine_pass":true,"temp_allow_until":)" + future + R"(,"session_until":null})",
         R"({"url":"socks5://10.0.0.2:1080"})", std::nullopt,
         {"fence: deny stage applied (engine port withheld) with the temporary allow window open until " + future},
         {"window ended while the daemon was down"}},
        {"share link", "", R"({"url":"ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@203.0.113.9:8388#Tokyo"})", std::nullopt,
         {"exit: own proxy \"Tokyo\" loaded"}, {}},
        {"nothing stored", "", std::nullopt, std::nullopt, {"exit: none configured; local port stays closed"}, {}},
        {"unusable key file", "", std::nullopt, std::string("# not a key\n"),
         {"exit: stored exit unusable: Identity("}, {}},
    };
    for (const auto& c : cases) {
        DaemonRun d;
        d.receipt();
        if (!c.fence.empty()) spit(d.state("fence.json"), c.fence);
        if (c.proxy) spit(d.state("secrets/proxy.json"), *c.proxy);
        if (c.identity) spit(d.state("secrets/identity.conf"), *c.identity);
        d.start();
        ASSERT_TRUE(d.serving()) << c.what << d.log() << d.output();
        const std::string log = d.log();
        std::size_t at = 0;
        for (const auto& line : c.want) {
            const auto found = log.find(" " + line, at);
            EXPECT_NE(found, std::string::npos) << c.what << ": " << line << "\n" << log;
            if (found != std::string::npos) at = found;
        }
        for (const auto& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << c.what;
        if (std::string(c.what) == "session ended while down") {
            // The past end is kept, so the next start finds the session over too.
            auto fence = nlohmann::json::parse(slurp(d.state("fence.json")), nullptr, false);
            EXPECT_EQ(fence["session_until"].dump(), past) << c.what;
            EXPECT_EQ(log.find("exit: engine up"), std::string::npos) << c.what;
        }
        if (std::string(c.what) == "window ended while down") {
            // No load of the start-up passed the group out directly.
            auto fence = nlohmann::json::parse(slurp(d.state("fence.json")), nullptr, false);
            EXPECT_EQ(fence["temp_allow_until"], nullptr) << c.what;
            EXPECT_EQ(slurp(d.root() / "etc/pf.anchors/com.brenmoor").find("temporary allow window"), std::string::npos)
                << c.what;
        }
        EXPECT_EQ(d.finish(SIGTERM), 0) << c.what;
    }
}

TEST(DaemonRun, ItStartsOnceAReceiptAppears) {
    // The receipt names the user; no "--uid" is given.
    DaemonRun d;
    const auto u = testing::test_user();
    testing::TempDir out;
    testing::Child child({VORLO_VASTELD, "run", "--id", "main", "--root", d.root().string()},
                         {"TZ=UTC", "PATH=/usr/bin:/bin", std::string("VASTEL_SING_BOX=") + VORLO_SING_BOX},
                         std::nullopt, (out.path() / "out").string());
    // The receipt comes once the daemon has said that it waits for one.
    ASSERT_TRUE(eventually([&] { return slurp(out.path() / "out").find("; waiting up to 60 s") != std::string::npos; }))
        << slurp(out.path() / "out");
    Receipt r;
    r.id = "main";
    r.port = d.port();
    r.group = layout::group_name("main");
    r.gid = 7777;
    r.desktop_policy = "POLICY_PINNED";
    r.version = "0.1.7";
    auto doc = nlohmann::json::parse(*r.to_json());
    doc["uid"] = u.uid;
    doc["gid_user"] = u.gid;
    doc["user"] = "alice";
    doc["home"] = "/Users/alice";
    spit(d.state("install.json"), doc.dump(2));
    ASSERT_TRUE(d.serving()) << d.log() << slurp(out.path() / "out");
    EXPECT_NE(d.log().find(" fence: deny stage applied"), std::string::npos);
    auto state = d.ask("state.get");
    EXPECT_TRUE(state && state->ok) << error_of(state);
    child.signal(SIGTERM);
    auto st = child.wait_for(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(WEXITSTATUS(*st), 0);
}

TEST(DaemonRun, StartUpFailuresExitOne) {
    {
        DaemonRun d;
        spit(d.root() / "var", "a file where the run folder goes");
        d.start();
        EXPECT_EQ(d.finish(), 1);
        auto out = nlohmann::json::parse(d.output(), nullptr, false);
        ASSERT_TRUE(out.is_object()) << d.output();
        EXPECT_EQ(out["status"], "FAIL");
        EXPECT_EQ(out["op"], "run");
        EXPECT_EQ(d.output().back(), '\n');
    }
    {
        // A socket path past what a Unix address holds.
        DaemonRun d;
        const fs::path deep = d.root() / std::string(60, 'd') / std::string(60, 'e');
        fs::create_directories(deep);
        d.start(deep);
        EXPECT_EQ(d.finish(), 1);
        auto out = nlohmann::json::parse(d.output(), nullptr, false);
        ASSERT_TRUE(out.is_object()) << d.output();
        EXPECT_EQ(out["error_code"], "SOCKET_BIND_FAILED");
        EXPECT_EQ(out["detail"].get<std::string>().rfind((deep / "var/run/brenmoor/main.sock").string() + ": ", 0), 0u)
            << out["detail"];
    }
}

}  // namespace
}  // namespace vorlo

namespace vorlo {
namespace {

TEST(DaemonRun, CheckUpSurfaceDetailsAndRelaunch) {
    DaemonRun d;
    d.receipt();
    const auto u = testing::test_user();
    const fs::path credentials = d.root() / "Users/alice/.claude/.credentials.json";
    spit(credentials, "{}");
    ::chmod(credentials.c_str(), 0644);
    testing::write_ps_fixture(d.root() / ".vastel-fixture",
                              {{301, u.uid, 20, 5, "claude", "", "/Users/alice/.local/share/claude/versions/2.1.1"}});
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();

    auto report = d.ask("health.run", {{"level", "quick"}, {"lang", "en"}});
    ASSERT_TRUE(report && report->ok && report->result) << error_of(report);
    EXPECT_EQ((*report->result)["rows"].size(), 5u);

    auto details = d.ask("surface.details", {{"id", "desktop"}, {"lang", "en"}});
    ASSERT_TRUE(details && details->ok && details->result) << error_of(details);
    EXPECT_EQ((*details->result)["label"], "Desktop app");
    EXPECT_EQ(error_of(d.ask("surface.details", {{"id", "web"}})), "NOT_IMPLEMENTED SURFACE_ID_INVALID");

    auto fixed = d.ask("health.fix", {{"item_id", "credentials"}});
    ASSERT_TRUE(fixed && fixed->ok && fixed->result) << error_of(fixed);
    EXPECT_EQ(fixed->result->dump(), R"({"error_code":null,"ok":true})");
    struct stat st {};
    ASSERT_EQ(::stat(credentials.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto relaunched = d.ask("claude.relaunch", {{"confirm", true}});
    ASSERT_TRUE(relaunched && relaunched->ok && relaunched->result) << error_of(relaunched);
    EXPECT_EQ(relaunched->result->dump(), R"({"closed":1,"closed_terminal":1,"error_code":null,"ok":true,"reopened":0})");
    EXPECT_EQ(slurp(d.root() / ".vastel-fixture/kills.log"), "TERM 301\n");

    const std::string log = d.log();
    EXPECT_NE(log.find(" health.fix credentials: done\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" claude.relaunch: closed=1 "), std::string::npos) << log;
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

}  // namespace
}  // namespace vorlo
