// The tick on the test's clocks over a real stand-in engine: deaths and
// restarts, the session's end, the window's end, the exit retry and the
// probe's schedule.
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "exit_rig.hpp"
#include "installed_root.hpp"
#include "testing/eventually.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
using testing::EventReader;
using testing::ExitRig;
using testing::kT0;
using testing::outcome;
using testing::Stored;

struct TickRig : ExitRig {
    explicit TickRig(Stored stored = Stored::Proxy, bool bring_up = true) : ExitRig(stored) {
        if (bring_up) {
            EXPECT_EQ(outcome(core->bring_up_exit(false)), "ok");
        }
        // Real instants: the engine's restart deadline is one.
        *mono = MonoClock::now();
    }
    std::size_t count(const std::string& line) const {
        const std::string log = log_text();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // Kills the engine child and waits, without reaping it, until the tick's
    // poll can.
    void kill_engine() {
        const auto pid = static_cast<pid_t>(core->engine->state().pid);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(testing::eventually([&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == pid;
        })) << "the engine did not die";
    }
};

TEST(Tick, DeathLoggedOnceThenRestartAndProbeInOneTick) {
    TickRig rig;
    rig.core->tick();
    ASSERT_TRUE(rig.core->engine_was_running);
    rig.kill_engine();
    rig.clock->advance(1);
    rig.core->tick();
    rig.clock->advance(1);
    rig.core->tick();
    EXPECT_EQ(rig.count(R"( engine: no longer running ({"reason":"engine_crashed","state":"blocked"}))"), 1u)
        << rig.log_text();
    EXPECT_FALSE(rig.core->fence.engine_pass) << rig.log_text();
    EXPECT_FALSE(rig.core->probe_v4_ok);
    // The state says the engine is restarting, not that the channel failed
    // (with a Claude to isolate, for the light to get that far).
    const auto claude = rig.fs(rig.core->layout.home() / ".local/share/claude/versions/2.1.0");
    testing::spit(claude, "bin");
    EXPECT_EQ(rig.core->build_state(Language::En).detail,
              "The isolation engine is restarting; Claude is disconnected for now");
    std::filesystem::remove(claude);

    // Past the back-off: restarted, and the port passed again by the probe
    // of the same tick, which does not probe twice.
    *rig.mono = MonoClock::now() + 5s;
    rig.clock->advance(1);
    const auto probes = rig.net->probe_calls->load();
    rig.core->tick();
    EXPECT_EQ(rig.count(" engine: restarted after the back-off\n"), 1u);
    EXPECT_EQ(rig.net->probe_calls->load() - probes, 1u);
    EXPECT_EQ(rig.core->last_probe_at, std::optional<std::int64_t>(kT0 + 3));
    EXPECT_TRUE(rig.core->fence.engine_pass);
    EXPECT_EQ(rig.engine_word(), "running");
    testing::spit(claude, "bin");
    EXPECT_NE(rig.core->build_state(Language::En).detail,
              "The isolation engine is restarting; Claude is disconnected for now");
}

// State events are paced, but a block is told when it happens: an engine
// dead and back within one pace still reaches a subscriber, its end too.
TEST(Tick, AnOutageShorterThanThePaceReachesASubscriber) {
    TickRig rig;
    testing::spit(rig.fs(rig.core->layout.home() / ".local/share/claude/versions/2.1.0"), "bin");
    EventReader events(*rig.hub);
    auto next_light = [&](std::chrono::milliseconds wait) -> std::string {
        while (auto e = events.next(wait))
            if (e->event == "state.changed") return e->payload["light"].get<std::string>();
        return "none";
    };
    rig.core->tick();
    const std::string before = next_light(3000ms);
    EXPECT_NE(before, "blocked");
    EXPECT_NE(before, "none");

    rig.kill_engine();
    rig.clock->advance(1);
    rig.core->tick();  // within the pace of the last event
    EXPECT_EQ(next_light(3000ms), "blocked");

    // Restarted and answering before the pace allows another event.
    *rig.mono = MonoClock::now() + 5s;
    rig.core->last_tick_emit = *rig.mono;
    rig.clock->advance(1);
    rig.core->tick();
    ASSERT_EQ(rig.count(" engine: restarted after the back-off\n"), 1u);
    EXPECT_EQ(next_light(200ms), "none");
    *rig.mono += 2s;
    rig.clock->advance(1);
    rig.core->tick();
    EXPECT_EQ(next_light(3000ms), before);
}

TEST(Tick, StopOrderedByTheCoreLoggedOnce) {
    TickRig rig;
    rig.core->tick();
    rig.core->engine->stop();
    rig.core->tick();
    rig.core->tick();
    EXPECT_EQ(rig.count(R"( engine: no longer running ({"state":"stopped"}))"), 1u);
}

TEST(Tick, ProbesEveryIntervalWhileTheEngineRuns) {
    TickRig rig;
    const auto probes = rig.net->probe_calls->load();
    const std::pair<std::uint64_t, std::uint64_t> steps[] = {{9, 0}, {10, 1}, {15, 1}, {20, 2}};
    for (const auto& [at, want] : steps) {
        rig.clock->set(kT0 + at);
        rig.core->tick();
        EXPECT_EQ(rig.net->probe_calls->load() - probes, want) << "at +" << at << " s";
    }
}

TEST(Tick, SessionEndsOnceAndItsEndStaysRecorded) {
    TickRig rig;
    rig.core->begin_session(1);
    rig.core->exit_retry_at = kT0 + 70;
    EventReader events(*rig.hub);
    rig.clock->set(kT0 + 60);
    rig.core->tick();
    EXPECT_TRUE(rig.core->session_over);
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::SessionOver);
    EXPECT_EQ(rig.engine_word(), "stopped");
    EXPECT_FALSE(rig.core->fence.engine_pass);
    EXPECT_TRUE(rig.core->fence.enabled);
    EXPECT_EQ(rig.core->exit_retry_at, std::nullopt);
    EXPECT_EQ(rig.core->last_probe_at, std::nullopt);
    // A later start must find the session over too.
    const FenceState stored = fence::read_fence(rig.core->sys, rig.core->layout);
    EXPECT_EQ(stored.session_until, std::optional<std::int64_t>(kT0 + 60));
    EXPECT_FALSE(stored.engine_pass);
    auto event = events.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "state.changed");

    const auto probes = rig.net->probe_calls->load();
    rig.core->exit_retry_at = kT0 + 61;
    for (std::uint64_t s = 61; s < 100; s += 10) {
        rig.clock->set(kT0 + s);
        rig.core->tick();
    }
    EXPECT_EQ(rig.count(" session: time is up; engine stopped, fence kept (nothing leaks)\n"), 1u);
    EXPECT_EQ(rig.engine_word(), "stopped");
    EXPECT_EQ(rig.net->probe_calls->load(), probes);
    EXPECT_EQ(rig.count(" exit: retrying"), 0u);
    EXPECT_EQ(rig.core->exit_retry_at, std::optional<std::int64_t>(kT0 + 61));
}

TEST(Tick, TemporaryWindowCloses) {
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "installed" : "no receipt");
        testing::CoreRig rig;
        if (installed) rig.install(testing::free_port());
        rig.core->fence.temp_allow_until = kT0;
        rig.core->tick();
        EXPECT_EQ(rig.core->fence.temp_allow_until, std::nullopt);
        EXPECT_EQ(rig.log_text().find(" fence: temporary allow window closed\n") != std::string::npos, installed);
        EXPECT_EQ(std::filesystem::exists(rig.state("fence.json")), installed);
    }
}

TEST(Tick, RetryWaitsForProtectionThenChoosesThePathAgain) {
    TickRig rig(Stored::Proxy, false);
    rig.net->proxy_outcome->set(ProbeOutcome::Unreachable);
    rig.core->exit_retry_at = kT0;
    rig.core->fence.enabled = false;
    rig.core->tick();
    EXPECT_EQ(rig.core->exit_retry_at, std::optional<std::int64_t>(kT0));
    EXPECT_EQ(rig.count(" exit: retrying"), 0u);

    rig.core->fence.enabled = true;
    rig.clock->set(kT0 + 5);
    rig.core->tick();
    EXPECT_EQ(rig.count(" exit: retrying the upstream\n"), 1u);
    EXPECT_EQ(rig.count(" exit: retry failed: PROXY_UNREACHABLE PROXY_UNREACHABLE\n"), 1u);
    EXPECT_TRUE(rig.core->reselect_on_retry);
    EXPECT_EQ(rig.core->exit_retry_at, std::optional<std::int64_t>(kT0 + 35));

    rig.net->proxy_outcome->set(ProbeOutcome::Reachable);
    rig.clock->set(kT0 + 34);
    rig.core->tick();
    EXPECT_EQ(rig.count(" exit: retrying"), 1u);
    rig.clock->set(kT0 + 35);
    rig.core->tick();
    EXPECT_EQ(rig.count(" exit: retrying the upstream (re-selecting the path)\n"), 1u);
    EXPECT_FALSE(rig.core->reselect_on_retry);
    EXPECT_EQ(rig.core->exit_retry_at, std::nullopt);
    EXPECT_EQ(rig.engine_word(), "running");
    EXPECT_TRUE(rig.core->fence.engine_pass);
}

TEST(Tick, QuietPatrolWritesNoLine) {
    testing::InstalledRoot installed;
    auto clock = std::make_shared<testing::ManualClock>(kT0);
    auto mono = std::make_shared<MonoClock::time_point>(MonoClock::now());
    DaemonOptions o;
    o.clock = clock;
    o.monotonic = [mono] { return *mono; };
    o.network = std::make_shared<FakeNetwork>();
    const auto log_path = installed.t.path() / "vasteld.log";
    Core core(std::move(installed.sys), installed.layout, o, std::make_shared<EventHub>(),
              FileLog::create(log_path, clock), "/nonexistent", SingBoxVersion::assumed());
    core.set_receipt(installed.receipt);
    core.tick();
    // The full pass on an intact install, and again once the next is due.
    *mono += 60s;
    core.tick();
    const std::string log = testing::slurp(log_path);
    EXPECT_EQ(log.find("guard:"), std::string::npos) << log;
}

}  // namespace
}  // namespace vorlo
