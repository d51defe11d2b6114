// The stored exit brought up on a fixture root: the stand-in engine runs for
// real on a port of the test's own, the network answers what the test sets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "exit/date.hpp"
#include "exit_rig.hpp"

namespace vorlo {
namespace {

using testing::ExitRig;
using testing::kT0;
using testing::outcome;
using testing::spit;
using testing::Stored;

TEST(BringUp, EachOutcome) {
    struct Case {
        const char* what;
        Stored stored;
        std::function<void(ExitRig&)> setup;
        std::string result;  // "ok", or the code and the detail's start
        UpstreamStatus upstream;
        bool retry;
        std::string engine;
        std::vector<std::string> log;
        std::optional<std::string> record_mode;  // in exit.json afterwards
    };
    using U = UpstreamStatus;
    const auto nothing = [](ExitRig&) {};
    const Case cases[] = {
        {"proxy refuses the credentials", Stored::Proxy,
         [](ExitRig& r) { r.net->proxy_outcome->set(ProbeOutcome::AuthRejected); },
         "PROXY_AUTH_REJECTED PROXY_AUTH_REJECTED", U::AuthRejected, true, "blocked auth_rejected", {}, std::nullopt},
        {"proxy silent", Stored::Proxy, [](ExitRig& r) { r.net->proxy_outcome->set(ProbeOutcome::Unreachable); },
         "PROXY_UNREACHABLE PROXY_UNREACHABLE", U::Unreachable, true, "blocked upstream_unreachable", {},
         std::nullopt},
        {"proxy up", Stored::Proxy, nothing, "ok", U::Up, false, "running",
         {"engine: started on proxy", "fence: engine port passed (health probe answered)"}, "proxy"},
        {"tunnel up", Stored::Tunnel, nothing, "ok", U::Up, false, "running",
         {"engine: started on proxy", "fence: engine port passed (health probe answered)"}, "proxy"},
        {"tunnel silent", Stored::Tunnel, [](ExitRig& r) { r.net->local_ok->store(false); },
         "PROXY_UNREACHABLE TUNNEL_NO_ANSWER", U::Unreachable, true, "blocked upstream_unreachable",
         {"engine: started on proxy", "exit: the tunnel did not answer through the local port"}, std::nullopt},
        {"no path answered", Stored::Key, nothing, "PROXY_UNREACHABLE NO_PATH", U::Unreachable, true,
         "blocked upstream_unreachable",
         {"exit: selecting a path (nic None, hy2 false, tcp false)", "exit: nothing answered on any path"},
         std::nullopt},
        {"no reliable path", Stored::KeyTcp,
         [](ExitRig& r) {
             r.net->nic = "en0";
             r.net->notes = {"UNRELIABLE:tcp:2/6"};
         },
         "UPSTREAM_UNRELIABLE UNRELIABLE:tcp:2/6", U::Unreliable, true, "blocked upstream_unreachable",
         {"exit: selecting a path (nic Some(\"en0\"), hy2 false, tcp true)", "exit: no reliable path: UNRELIABLE:tcp:2/6"},
         std::nullopt},
        {"selection leaves the engine running", Stored::Key,
         [](ExitRig& r) {
             r.net->forced_mode = Mode(Mode::Kind::System);
             r.net->start_engine = true;
         },
         "ok", U::Up, false, "running", {"exit: chose system (direct=0,system=500000,", "fence: engine port passed"},
         "system"},
        {"chosen mode started by the bring-up", Stored::Key,
         [](ExitRig& r) { r.net->forced_mode = Mode(Mode::Kind::System); }, "ok", U::Up, false, "running",
         {"exit: chose system", "engine: started on system"}, "system"},
        {"chosen mode does not render", Stored::Key, [](ExitRig& r) { r.net->forced_mode = Mode(Mode::Kind::Hy2); },
         "CONFIG_INVALID RENDER_MODE_UNAVAILABLE", U::Up, false, "stopped", {"exit: chose hy2"}, "hy2"},
        {"engine program missing", Stored::Proxy, [](ExitRig& r) { r.core->sing_box = "/nonexistent/sing-box"; },
         "DAEMON_NOT_RUNNING ENGINE_IO: ", U::Up, false, "blocked engine_crashed",
         {"engine: start failed on proxy: ENGINE_IO\n"}, std::nullopt},
        {"engine program unsafe", Stored::Proxy, [](ExitRig& r) { r.core->sing_box = r.root.path(); },
         "DAEMON_NOT_RUNNING ENGINE_PROGRAM_UNSAFE: ", U::Up, false, "none", {}, std::nullopt},
        {"engine port held", Stored::Proxy,
         [](ExitRig& r) {
             r.held = os::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_port = htons(r.port);
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             ASSERT_EQ(::bind(r.held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ASSERT_EQ(::listen(r.held.get(), 1), 0);
         },
         "CONFIG_INVALID PORT_UNAVAILABLE", U::Up, false, "blocked engine_crashed",
         {"engine: start failed on proxy: PORT_UNAVAILABLE\n"}, std::nullopt},
        {"state folder cannot be created", Stored::Proxy,
         [](ExitRig& r) {
             std::filesystem::remove_all(r.fs(r.core->layout.state_dir()));
             spit(r.fs(r.core->layout.state_dir()), "a file");
         },
         "DAEMON_NOT_RUNNING STATE_DIR: ", U::Up, false, "none", {}, std::nullopt},
        {"record cannot be written", Stored::Proxy,
         [](ExitRig& r) { std::filesystem::create_directories(r.state("exit.json") / "x"); },
         "DAEMON_NOT_RUNNING ", U::Up, false, "running", {"engine: started on proxy"}, std::nullopt},
        {"nothing stored", Stored::Nothing, nothing, "ok", U::Up, false, "none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExitRig rig(c.stored);
        c.setup(rig);
        auto up = rig.core->bring_up_exit(false);
        const std::string got = outcome(up);
        EXPECT_EQ(got.substr(0, c.result.size()), c.result) << got;
        EXPECT_EQ(rig.core->upstream, c.upstream);
        EXPECT_EQ(rig.core->exit_retry_at, c.retry ? std::optional<std::int64_t>(kT0 + 30) : std::nullopt);
        EXPECT_EQ(rig.engine_word(), c.engine);
        const std::string log = rig.log_text();
        for (const auto& line : c.log) EXPECT_NE(log.find(" " + line), std::string::npos) << line << "\n" << log;
        if (c.record_mode) {
            EXPECT_EQ(rig.stored_record().mode, c.record_mode);
        }
        // A port another program holds is kept for the state to name.
        EXPECT_EQ(rig.core->engine_port_held,
                  std::string(c.what) == "engine port held" ? std::optional<std::uint16_t>(rig.port) : std::nullopt);
        // Blocking the engine always leaves the port withdrawn.
        if (c.engine.rfind("blocked", 0) == 0) {
            EXPECT_FALSE(rig.core->fence.engine_pass);
        }
        if (c.result == "ok" && c.engine == "running") {
            EXPECT_EQ(rig.core->last_probe_at, std::optional<std::int64_t>(kT0));
            EXPECT_TRUE(rig.core->fence.engine_pass);
        }
    }
}

TEST(BringUp, RefusedWithoutAReceipt) {
    ExitRig rig(Stored::Proxy, false);
    EXPECT_EQ(outcome(rig.core->bring_up_exit(false)), "PERMISSION_DENIED NOT_INSTALLED");
    EXPECT_EQ(rig.engine_word(), "none");
}

TEST(BringUp, SelectionRecordsItsTime) {
    // A failed selection still says when it ran and why it failed.
    ExitRig failed(Stored::Key);
    failed.net->notes = {"UNRELIABLE:system:1/6"};
    (void)failed.core->bring_up_exit(false);
    auto rec = failed.stored_record();
    EXPECT_EQ(rec.detail, std::optional<std::string>("UNRELIABLE:system:1/6"));
    EXPECT_EQ(rec.selected_at, std::optional<std::uint64_t>(kT0));
    EXPECT_EQ(failed.core->last_selection_at, 0);

    // A made one moves the re-selection clock; hysteria2 gets the measured rate.
    ExitRig made(Stored::KeyHy2);
    made.net->forced_mode = Mode(Mode::Kind::Hy2);
    made.net->speeds.hy2 = 2'500'000;
    made.clock->advance(100);
    ASSERT_EQ(outcome(made.core->bring_up_exit(false)), "ok");
    rec = made.stored_record();
    EXPECT_EQ(rec.mode, std::optional<std::string>("hy2"));
    EXPECT_EQ(rec.selected_at, std::optional<std::uint64_t>(kT0 + 100));
    EXPECT_EQ(rec.hy2_up_mbps, std::optional<std::uint32_t>(select::brutal_up_mbps(made.net->speeds)));
    EXPECT_EQ(made.core->last_selection_at, static_cast<std::int64_t>(kT0 + 100));
}

TEST(BringUp, StoredModeReusedOnlyWhenTheFactsAllowIt) {
    struct Case {
        Stored stored;
        const char* mode;
        std::optional<std::string> nic;
        bool reselect;
        bool reused;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {Stored::Key, "direct:en0", "en0", false, true},
        {Stored::Key, "direct:en0", "en1", false, false},
        {Stored::Key, "direct:en0", none, false, false},
        {Stored::Key, "system", none, false, true},
        {Stored::Key, "system", none, true, false},
        {Stored::KeyHy2, "hy2", none, false, true},
        {Stored::Key, "hy2", none, false, false},
        {Stored::KeyHy2, "hy2-direct", "en0", false, true},
        {Stored::KeyHy2, "hy2-direct", none, false, false},
        {Stored::KeyTcp, "tcp", none, false, true},
        {Stored::Key, "tcp", none, false, false},
        {Stored::KeyTcp, "tcp-direct", "en0", false, true},
        {Stored::KeyTcp, "tcp-direct", none, false, false},
        {Stored::KeyAll, "proxy", "en0", false, false},
        {Stored::KeyAll, "not a mode", "en0", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " nic " + c.nic.value_or("none") + (c.reselect ? " reselect" : ""));
        ExitRig rig(c.stored);
        rig.net->nic = c.nic;
        rig.core->exit_record.mode = c.mode;
        rig.core->exit_record.hy2_up_mbps = 25;
        (void)rig.core->bring_up_exit(c.reselect);
        EXPECT_EQ(*rig.net->select_calls, c.reused ? 0u : 1u);
        if (!c.reused) continue;
        // The stored mode runs as it was recorded, the record untouched.
        ASSERT_TRUE(rig.core->engine && rig.core->engine->last_config());
        EXPECT_EQ(rig.core->engine->last_config()->mode.as_string(), c.mode);
        if (std::string(c.mode).rfind("hy2", 0) == 0) {
            EXPECT_NE(rig.core->engine->last_config()->json.find("\"up_mbps\":25"), std::string::npos);
        }
        EXPECT_FALSE(std::filesystem::exists(rig.state("exit.json")));
        EXPECT_EQ(rig.core->last_selection_at, 0);
    }
}

TEST(BringUp, EngineErrorsNeverSetTheRetry) {
    // A second supervisor on the same state folder holds the engine's lock.
    ExitRig rig(Stored::Proxy);
    auto spec = EngineSpec::make(VORLO_SING_BOX, rig.fs(rig.core->layout.state_dir()));
    Engine other(spec);
    auto config = exit::render_candidate(*rig.core->loaded_exit, Mode(Mode::Kind::Proxy), std::nullopt,
                                         testing::free_port(), std::nullopt, SingBoxVersion::assumed());
    ASSERT_TRUE(config.ok()) << config.error();
    ASSERT_TRUE(other.start(std::move(*config)).ok());
    EXPECT_EQ(outcome(rig.core->bring_up_exit(false)), "DAEMON_NOT_RUNNING ENGINE_ALREADY_RUNNING");
    EXPECT_EQ(rig.core->exit_retry_at, std::nullopt);
    EXPECT_NE(rig.log_text().find(" engine: start failed on proxy: ENGINE_ALREADY_RUNNING\n"), std::string::npos);
}

TEST(BringUp, PassWithdrawnOnceAndSessionsBegin) {
    ExitRig rig(Stored::Proxy);
    rig.core->fence.engine_pass = true;
    rig.core->withdraw_pass();
    rig.core->withdraw_pass();
    const std::string log = rig.log_text();
    const auto first = log.find(" fence: engine port withdrawn\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(" fence: engine port withdrawn\n", first + 1), std::string::npos);
    EXPECT_EQ(fence::read_fence(rig.core->sys, rig.core->layout).engine_pass, false);

    rig.core->session_over = true;
    rig.core->upstream = UpstreamStatus::SessionOver;
    rig.core->begin_session(90);
    EXPECT_FALSE(rig.core->session_over);
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::Up);
    EXPECT_EQ(rig.core->fence.session_until, std::optional<std::int64_t>(kT0 + 5400));
    EXPECT_NE(rig.log_text().find(" session: 90 min until " + date::rfc3339_local(kT0 + 5400) + "\n"),
              std::string::npos);

    rig.core->upstream = UpstreamStatus::AuthRejected;
    rig.core->begin_session(std::nullopt);
    EXPECT_EQ(rig.core->fence.session_until, std::nullopt);
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::AuthRejected);
}

}  // namespace
}  // namespace vorlo
