// A fixture daemon with a stored exit, end to end: the stand-in engine on the
// receipt's port forwards through a real loopback SOCKS5 proxy, and the
// daemon keeps the fence in step with the engine and the session.
#include <gtest/gtest.h>

#include "daemon-macos/exitrec/record.hpp"
#include "daemon-macos/exitrec/secrets.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "channel_run_util.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
using testing::count;
using testing::DaemonRun;
using testing::eventually;
using testing::slurp;
using testing::engine_pass;
using testing::engine_pid;
using testing::fetch_through;
using testing::kPassword;
using testing::kUser;
using testing::read_json;
using testing::store_proxy;

TEST(ExitRun, ProxyExitForwardsAndComesBackAfterTheEngineDies) {
    testing::Microsocks socks(testing::free_port(), kUser, kPassword);
    ASSERT_TRUE(socks.ready());
    testing::HttpServer web;
    DaemonRun d;
    d.receipt();
    store_proxy(d, socks.port());
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    EXPECT_NE(d.log().find(" exit: engine up\n"), std::string::npos) << d.log();
    // A first probe that a loaded machine answers too late is repeated on a
    // later tick, some seconds on.
    const std::string passed = " fence: engine port passed (health probe answered)\n";
    ASSERT_TRUE(eventually([&] { return count(d.log(), passed) == 1; }, 60s)) << d.log();
    EXPECT_TRUE(engine_pass(d));
    EXPECT_NE(fetch_through(d.port(), web.port()).find(web.body()), std::string::npos);

    const auto status = read_json(d.state("engine-status.json"));
    ASSERT_TRUE(status.is_object());
    const auto pid = status["engine"].value("pid", 0);
    ASSERT_GT(pid, 0) << status.dump();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return d.log().find(" engine: restarted after the back-off\n") != std::string::npos; },
                           60s))
        << d.log();
    ASSERT_TRUE(eventually([&] { return count(d.log(), passed) == 2; }, 60s)) << d.log();
    EXPECT_TRUE(engine_pass(d));
    const std::string log = d.log();
    EXPECT_EQ(count(log, " engine: no longer running ("), 1u) << log;
    const auto died = log.find(" engine: no longer running (");
    EXPECT_LT(died, log.find(" fence: engine port withdrawn\n", died));
    EXPECT_LT(log.find(" fence: engine port withdrawn\n", died), log.find(" engine: restarted after the back-off"));
    EXPECT_NE(fetch_through(d.port(), web.port()).find(web.body()), std::string::npos);
    EXPECT_EQ(d.finish(SIGTERM), 0);
    EXPECT_NE(d.log().find(" shutdown: engine port withdrawn\n"), std::string::npos);
}

// With a stand-in internet named in VASTEL_PROBE_TARGET, a fixture daemon
// probes for real: through the engine and the user's SOCKS5 proxy to the
// loopback target. The right password passes the engine port and the
// connection test answers the address the target saw; a wrong one, which
// the proxy refuses, fails both as it would on a Mac.
TEST(ExitRun, InFixtureModeTheProbesReachTheStandInInternet) {
    struct Case {
        const char* name;
        const char* password;
        bool ok;
    };
    const Case cases[] = {{"right password", kPassword, true}, {"wrong password", "not-the-password", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Microsocks socks(testing::free_port(), kUser, kPassword);
        ASSERT_TRUE(socks.ready());
        const std::uint16_t target_port = testing::free_port();
        testing::Child internet({VORLO_PROBE_TARGET, "127.0.0.1", std::to_string(target_port)}, {});
        ASSERT_TRUE(testing::wait_port(target_port, false, 60s));
        DaemonRun d;
        d.receipt();
        store_proxy(d, socks.port(), c.password);
        d.add_env("VASTEL_PROBE_TARGET=127.0.0.1:" + std::to_string(target_port));
        d.start();
        ASSERT_TRUE(d.serving()) << d.log() << d.output();
        if (c.ok) {
            ASSERT_TRUE(eventually([&] { return engine_pass(d); }, 60s)) << d.log();
        }
        const auto tested = d.ask("exit.test");
        ASSERT_TRUE(tested && tested->ok) << testing::error_of(tested);
        const nlohmann::json& got = *tested->result;
        EXPECT_EQ(got["ok"], c.ok) << got.dump() << d.log();
        if (c.ok) {
            EXPECT_EQ(got["exit_ip"], "127.0.0.1") << got.dump();
            EXPECT_TRUE(got["latency_ms"].is_number()) << got.dump();
        } else {
            EXPECT_EQ(got["error_code"], "PROXY_AUTH_REJECTED") << got.dump();
            EXPECT_FALSE(engine_pass(d));
        }
        const auto state = d.ask("state.get");
        ASSERT_TRUE(state && state->ok) << testing::error_of(state);
        EXPECT_EQ((*state->result)["evidence"]["probe_v4_ok"], c.ok) << state->result->dump();
        EXPECT_EQ(d.finish(SIGTERM), 0);
    }
}

// A new channel that does not come up leaves the one in use: a wrong
// password and a dead port are refused by the direct probe, a share link
// that does not answer through the engine by its trial; after each the old
// proxy still carries a request through the engine to the stand-in
// internet, and its secret and record are as they were. A working new
// proxy then replaces it.
TEST(ExitRun, AChannelChangeThatFailsKeepsTheOneInUse) {
    testing::Microsocks socks(testing::free_port(), kUser, kPassword);
    testing::Microsocks other(testing::free_port(), kUser, "0ther-Pw");
    ASSERT_TRUE(socks.ready() && other.ready());
    const std::uint16_t target_port = testing::free_port();
    testing::Child internet({VORLO_PROBE_TARGET, "127.0.0.1", std::to_string(target_port)}, {});
    ASSERT_TRUE(testing::wait_port(target_port, false, 60s));
    DaemonRun d;
    d.receipt();
    store_proxy(d, socks.port());
    d.add_env("VASTEL_PROBE_TARGET=127.0.0.1:" + std::to_string(target_port));
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    ASSERT_TRUE(eventually([&] { return engine_pass(d); }, 60s)) << d.log();
    const std::string secret = slurp(d.state("secrets/proxy.json"));
    const std::string name = "127.0.0.1:" + std::to_string(socks.port());
    const std::string dead = std::to_string(testing::free_port());

    struct Case {
        const char* what;
        nlohmann::json args;
        const char* code;
        const char* detail;
    };
    const Case cases[] = {
        {"wrong password",
         {{"url", "socks5://127.0.0.1:" + std::to_string(other.port())}, {"user", kUser}, {"pass", "not-it"}},
         "PROXY_AUTH_REJECTED", "PROXY_AUTH_REJECTED"},
        {"dead port", {{"url", "socks5://127.0.0.1:" + dead}, {"user", kUser}, {"pass", kPassword}},
         "PROXY_UNREACHABLE", "PROXY_UNREACHABLE"},
        {"silent share link", {{"url", "trojan://pw@127.0.0.1:" + dead + "?sni=dead.example#Dead"}}, "PROXY_UNREACHABLE",
         "TUNNEL_NO_ANSWER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = d.ask("exit.set_proxy", c.args);
        ASSERT_EQ(testing::error_of(got), "ok") << d.log();
        EXPECT_EQ(*got->result, (nlohmann::json{{"ok", false}, {"error_code", c.code}, {"detail", c.detail}}))
            << d.log();
        EXPECT_EQ(slurp(d.state("secrets/proxy.json")), secret);
        EXPECT_FALSE(std::filesystem::exists(d.state("secrets/identity.conf")));
        EXPECT_EQ(read_json(d.state("exit.json"))["name"], name);
        const auto state = d.ask("state.get");
        ASSERT_EQ(testing::error_of(state), "ok");
        EXPECT_EQ((*state->result)["exit"]["name"], name) << state->result->dump();
        ASSERT_TRUE(eventually([&] { return engine_pass(d); }, 60s)) << d.log();
        EXPECT_NE(fetch_through(d.port(), target_port).find("127.0.0.1"), std::string::npos) << d.log();
    }
    EXPECT_NE(d.log().find(" exit: new channel 127.0.0.1:" + std::to_string(other.port()) +
                           " not taken (PROXY_AUTH_REJECTED); the current one stays\n"),
              std::string::npos)
        << d.log();

    const auto taken = d.ask("exit.set_proxy", {{"url", "socks5://127.0.0.1:" + std::to_string(other.port())},
                                                {"user", kUser},
                                                {"pass", "0ther-Pw"}});
    ASSERT_EQ(testing::error_of(taken), "ok");
    EXPECT_EQ(taken->result->dump(), R"({"error_code":null,"ok":true})") << d.log();
    EXPECT_NE(slurp(d.state("secrets/proxy.json")).find("0ther-Pw"), std::string::npos);
    EXPECT_EQ(read_json(d.state("exit.json"))["name"], "127.0.0.1:" + std::to_string(other.port()));
    ASSERT_TRUE(eventually([&] { return engine_pass(d); }, 60s)) << d.log();
    EXPECT_NE(fetch_through(d.port(), target_port).find("127.0.0.1"), std::string::npos) << d.log();
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

TEST(ExitRun, SessionEndedByTheTickStaysOverAcrossARestart) {
    testing::Microsocks socks(testing::free_port(), kUser, kPassword);
    ASSERT_TRUE(socks.ready());
    DaemonRun d;
    d.receipt();
    store_proxy(d, socks.port());
    // Room for a loaded machine to start the daemon before the session ends.
    const auto end = std::time(nullptr) + 5;
    testing::spit(d.state("fence.json"), R"({"enabled":true,"engine_pass":false,"temp_allow_until":null,"session_until":)" +
                                             std::to_string(end) + "}");
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    EXPECT_NE(d.log().find(" exit: engine up\n"), std::string::npos) << d.log();
    ASSERT_TRUE(eventually([&] { return d.log().find(" session: time is up;") != std::string::npos; }, 60s))
        << d.log();
    EXPECT_EQ(d.finish(SIGTERM), 0);

    d.start();
    ASSERT_TRUE(eventually([&] { return count(d.log(), "rpc: listening on") == 2; })) << d.log();
    const std::string log = d.log();
    const std::string second = log.substr(log.rfind(" starting for id main"));
    // The end is named, not when the daemon was down: it ended while one ran.
    const auto over = second.find(" session: over since ");
    ASSERT_NE(over, std::string::npos) << second;
    const std::string line = second.substr(over, second.find('\n', over) - over);
    EXPECT_TRUE(line.ends_with("; waiting for protect.on / protect.resume")) << line;
    EXPECT_EQ(second.find("while the daemon was down"), std::string::npos) << second;
    EXPECT_EQ(second.find("engine: started"), std::string::npos) << second;
    EXPECT_EQ(second.find("exit: not up"), std::string::npos) << second;
    EXPECT_EQ(read_json(d.state("fence.json"))["session_until"], end);
    EXPECT_FALSE(engine_pass(d));
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

// The switches end to end: off takes the engine and the rules away, on
// brings both back and the first probe passes the port.
TEST(ExitRun, ProtectOffAndOnAgain) {
    testing::Microsocks socks(testing::free_port(), kUser, kPassword);
    ASSERT_TRUE(socks.ready());
    testing::HttpServer web;
    DaemonRun d;
    d.receipt();
    store_proxy(d, socks.port());
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    const auto loaded = d.root() / ".vastel-fixture/pf-loaded/com.brenmoor";
    auto refused = [&] {
        const int fd = testing::tcp_connect(d.port());
        if (fd >= 0) ::close(fd);
        return fd < 0;
    };
    // Off is what the light says it is: Claude Code's settings name no proxy,
    // so Claude connects directly rather than to a port nothing listens on.
    auto off = [&] {
        ASSERT_EQ(testing::error_of(d.ask("protect.off", {{"confirm", true}})), "ok") << d.log();
        EXPECT_TRUE(refused());
        EXPECT_FALSE(std::filesystem::exists(loaded));
        EXPECT_FALSE(engine_pass(d));
        EXPECT_EQ(testing::claude_proxy(d), testing::ClaudeProxy{}) << d.log();
    };

    off();
    auto on = d.ask("protect.on");
    ASSERT_EQ(testing::error_of(on), "ok") << d.log();
    EXPECT_EQ(on->result->dump(), R"({"error_code":null,"ok":true})") << d.log();
    EXPECT_TRUE(engine_pass(d)) << d.log();
    EXPECT_NE(slurp(loaded), "");
    // On sends Claude through the engine again, and what it names carries a
    // request through the channel.
    const std::string engine = "http://127.0.0.1:" + std::to_string(d.port());
    EXPECT_EQ(testing::claude_proxy(d), (testing::ClaudeProxy{engine, engine, engine, engine}));
    EXPECT_NE(fetch_through(d.port(), web.port()).find(web.body()), std::string::npos) << d.log();
    const std::string log = d.log();
    const auto applied = log.find(" protect.on: fence applied (deny stage)\n");
    ASSERT_NE(applied, std::string::npos) << log;
    EXPECT_LT(applied, log.find(" engine: started on ", applied));
    EXPECT_LT(log.find(" engine: started on ", applied),
              log.find(" fence: engine port passed (health probe answered)\n", applied));

    off();
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

// Every signal another process may send that would end the daemon by its
// default action is taken and changes nothing; a daemon killed outright
// leaves its engine on the port, and the next daemon stops that engine and
// brings up its own.
TEST(ExitRun, SignalsLeaveTheDaemonServingAndAKilledOnesEngineIsStoppedByTheNext) {
    testing::Microsocks socks(testing::free_port(), kUser, kPassword);
    ASSERT_TRUE(socks.ready());
    testing::HttpServer web;
    DaemonRun d;
    d.receipt();
    store_proxy(d, socks.port());
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    ASSERT_NE(d.log().find(" exit: engine up\n"), std::string::npos) << d.log();
    const std::uint32_t first_engine = engine_pid(d);
    ASSERT_GT(first_engine, 0u);

    const int harmless[] = {SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                            SIGIO,   SIGXCPU, SIGXFSZ, SIGPWR,  SIGSTKFLT};
    for (int sig : harmless) {
        d.signal(sig);
        const auto answered = d.ask("state.get");
        EXPECT_TRUE(answered && answered->ok) << strsignal(sig) << " " << testing::error_of(answered);
        EXPECT_TRUE(d.running()) << strsignal(sig);
    }
    EXPECT_EQ(d.log().find("vasteld stopped"), std::string::npos) << d.log();
    EXPECT_EQ(engine_pid(d), first_engine);
    EXPECT_EQ(::kill(static_cast<pid_t>(first_engine), 0), 0);

    EXPECT_EQ(d.finish(SIGKILL), 128 + SIGKILL);
    // Still on the port, with nobody to stop it.
    EXPECT_EQ(::kill(static_cast<pid_t>(first_engine), 0), 0);
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    const std::string log = d.log();
    const std::string second = log.substr(log.rfind(" starting for id main"));
    EXPECT_NE(second.find(" engine: stopped the engine an earlier daemon left running (pid " +
                          std::to_string(first_engine) + ")\n"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find(" exit: engine up\n"), std::string::npos) << second;
    EXPECT_NE(engine_pid(d), first_engine);
    EXPECT_NE(fetch_through(d.port(), web.port()).find(web.body()), std::string::npos) << d.log();
    EXPECT_EQ(d.finish(SIGQUIT), 0);
    EXPECT_NE(d.log().find(" shutdown: engine stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlo
