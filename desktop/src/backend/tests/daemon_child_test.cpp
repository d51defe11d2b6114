// The fake-root mode's keeper of the daemon and the wait for a daemon socket,
// with stand-in daemon programs and clocks the tests step.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "keeper_rig.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::StandInDaemon;

using testing::kJobPlist;
using testing::kStateFolder;
using testing::times_in;

std::optional<pid_t> child_pid(RealBackend& b) { return b.keeper() ? b.keeper()->child_pid() : std::nullopt; }

bool child_reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// A fake root with an install (its property list and state folder) and a
// backend in the fake-root mode on it, the keeper on a stepped clock; the
// home and user the restarts read are set while it lives.
struct KeptRoot {
    explicit KeptRoot(bool refusing = false)
        : daemon(rig.dir, keeper::lock_path(root()), refusing), home("HOME", (root() / "Users/alice").string()),
          user("USER", "alice") {
        fs::create_directories(root() / "Users/alice");
        fs::create_directories(root() / kStateFolder);
        testing::spit(root() / kJobPlist, "<plist/>");
        auto config = rig.config();
        config.install_mode = install_mode::FakeRoot{root()};
        config.payload_dir = rig.dir.path();
        BackendSeams seams;
        seams.daemon_clock = clock;
        b = RealBackend::create(config, seams);
    }
    fs::path root() const { return rig.dir / "root"; }
    std::string log() const { return testing::slurp(keeper::log_path(root())); }
    // Ticks until the keeper's log holds `part` `n` times.
    bool tick_until(const std::string& part, std::size_t n = 1) {
        return eventually([&] { return clock->tick() && times_in(log(), part) >= n; });
    }

    testing::BackendRig rig;
    StandInDaemon daemon;
    testing::ScopedEnv home, user;
    std::shared_ptr<testing::SteppedClock> clock = std::make_shared<testing::SteppedClock>();
    std::shared_ptr<RealBackend> b;
};

TEST(DaemonKeeper, OnlyTheFakeRootModeHasOne) {
    const InstallMode modes[] = {install_mode::Admin{}, install_mode::DryRun{}};
    for (const auto& mode : modes) {
        testing::BackendRig rig;
        StandInDaemon daemon(rig.dir);
        auto config = rig.config();
        config.install_mode = mode;
        auto b = RealBackend::create(config);
        EXPECT_EQ(b->keeper(), nullptr);
        b->spawn_daemon_child(daemon.plan());
        b->keep_installed_daemon();
        EXPECT_FALSE(fs::exists(daemon.log));
    }
}

TEST(DaemonKeeper, RunsThePlansProgramWithTheAppsEnvironment) {
    testing::BackendRig rig;
    StandInDaemon daemon(rig.dir);
    auto config = rig.config();
    config.install_mode = install_mode::FakeRoot{rig.dir / "root"};
    auto b = RealBackend::create(config);
    {
        testing::ScopedEnv marker("VORLO_CHILD_MARKER", "inherited");
        b->spawn_daemon_child(daemon.plan());
    }
    const auto pid = child_pid(*b);
    ASSERT_TRUE(pid);
    ASSERT_TRUE(daemon.await_lines(1));
    EXPECT_EQ(daemon.lines()[0], "start " + std::to_string(*pid) + " run --id main --root " + (rig.dir / "root").string() +
                                     " --home /Users/alice --user alice marker=inherited");
}

// The old daemon has ended (and is reaped) before the next one starts, and
// the backend's teardown ends the last one the same way, letting it clean up.
TEST(DaemonKeeper, ASecondStartEndsTheFirstAndTeardownEndsTheLast) {
    testing::BackendRig rig;
    StandInDaemon daemon(rig.dir);
    auto config = rig.config();
    config.install_mode = install_mode::FakeRoot{rig.dir / "root"};
    auto b = RealBackend::create(config);

    b->spawn_daemon_child(daemon.plan());
    const auto first = child_pid(*b);
    ASSERT_TRUE(first);
    ASSERT_TRUE(daemon.await_lines(1));
    b->spawn_daemon_child(daemon.plan());
    const auto second = child_pid(*b);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(child_reaped(*first));
    ASSERT_TRUE(daemon.await_lines(3));

    b.reset();
    EXPECT_TRUE(child_reaped(*second));
    const auto lines = daemon.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("start " + std::to_string(*first) + " "));
    EXPECT_EQ(lines[1], "end " + std::to_string(*first));
    EXPECT_TRUE(lines[2].starts_with("start " + std::to_string(*second) + " "));
    EXPECT_EQ(lines[3], "end " + std::to_string(*second));
}

// A kept root: the install is there but no daemon runs on it, so the app
// starts one as after an install, naming the home as the daemon sees it
// below the root. A root without an install, or with a daemon that answers,
// gets none.
TEST(DaemonKeeper, AKeptRootStartsItsDaemon) {
    struct Case {
        const char* name;
        bool installed;
        bool answering;
        bool want_child;
    };
    const Case cases[] = {
        {"installed, no daemon", true, false, true},
        {"not installed", false, false, false},
        {"a daemon answers", true, true, false},
    };
    for (const auto& c : cases) {
        testing::BackendRig rig;
        StandInDaemon daemon(rig.dir);
        const fs::path root = rig.dir / "root";
        fs::create_directories(root / "Users/alice");
        if (c.installed) testing::spit(root / kJobPlist, "<plist/>");
        std::optional<testing::FakeDaemon> answering;
        if (c.answering) {
            answering.emplace(rig.socket(), [](const testing::FakeRequest& req) {
                return std::vector<testing::FakeStep>{testing::FakeDaemon::ok(req, json::object())};
            });
        }
        testing::ScopedEnv home("HOME", (root / "Users/alice").string());
        testing::ScopedEnv user("USER", "alice");
        auto config = rig.config();
        config.install_mode = install_mode::FakeRoot{root};
        config.payload_dir = rig.dir.path();
        auto b = RealBackend::create(config);
        b->keep_installed_daemon();
        const auto pid = child_pid(*b);
        EXPECT_EQ(pid.has_value(), c.want_child) << c.name;
        EXPECT_EQ(b->keeper()->keeping(), c.installed) << c.name;
        if (!pid) continue;
        ASSERT_TRUE(daemon.await_lines(1)) << c.name;
        EXPECT_TRUE(daemon.lines()[0].starts_with("start " + std::to_string(*pid) + " run --id main --root " +
                                                  root.string() + " --home /Users/alice --user alice"))
            << daemon.lines()[0];
    }
}

// A daemon that goes while the app runs is started again once the job's
// throttle has passed since its start, as launchd's KeepAlive does; stopped
// as an uninstall stops it, or with the install gone, it stays down.
TEST(DaemonKeeper, ADaemonThatGoesIsStartedAgainOnceTheThrottleHasPassed) {
    enum class End { Killed, Stopped, InstallRemoved };
    struct Case {
        const char* name;
        End end;
        const char* logged;  // the keeper's line once it saw the end
    };
    const Case cases[] = {
        {"killed while installed", End::Killed, "; starting it again in 5.0 s"},
        {"stopped, as an uninstall stops it", End::Stopped, "stopped by the app"},
        {"killed with the install removed", End::InstallRemoved, "; the install is gone, so it stays down"},
    };
    for (const auto& c : cases) {
        KeptRoot r;
        r.b->keep_installed_daemon();
        const auto first = child_pid(*r.b);
        ASSERT_TRUE(first) << c.name;
        ASSERT_TRUE(r.daemon.await_lines(1)) << c.name;
        if (c.end == End::Stopped) {
            // Ended in order, and nothing looks any more.
            r.b->keeper()->stop();
            EXPECT_TRUE(child_reaped(*first)) << c.name;
            EXPECT_FALSE(r.b->keeper()->keeping()) << c.name;
            EXPECT_FALSE(child_pid(*r.b)) << c.name;
            EXPECT_EQ(r.daemon.lines().back(), "end " + std::to_string(*first)) << c.name;
            EXPECT_NE(r.log().find(c.logged), std::string::npos) << c.name << "\n" << r.log();
            continue;
        }
        if (c.end == End::InstallRemoved) fs::remove(r.root() / kJobPlist);
        ::kill(*first, SIGKILL);
        ASSERT_TRUE(r.tick_until(c.logged)) << c.name << "\n" << r.log();
        EXPECT_TRUE(child_reaped(*first)) << c.name;

        // Just before the throttle has passed: still down.
        r.clock->tick(4900ms);
        EXPECT_FALSE(child_pid(*r.b)) << c.name;
        r.clock->tick(100ms);
        if (c.end == End::InstallRemoved) {
            r.clock->tick(10s);
            EXPECT_FALSE(child_pid(*r.b)) << c.name;
            EXPECT_EQ(times_in(r.log(), "started vasteld"), 1u) << c.name << "\n" << r.log();
            continue;
        }
        const auto again = child_pid(*r.b);
        ASSERT_TRUE(again) << c.name << "\n" << r.log();
        EXPECT_NE(*again, *first) << c.name;
        ASSERT_TRUE(r.daemon.await_lines(2)) << c.name;
        EXPECT_TRUE(r.daemon.lines()[1].starts_with("start " + std::to_string(*again) + " run --id main"))
            << r.daemon.lines()[1];
        EXPECT_NE(r.log().find("started vasteld (pid " + std::to_string(*again) + ")"), std::string::npos) << r.log();
    }
}

// A daemon the app did not start (one an earlier app left running) is kept
// too: while it holds its lock the keeper starts none; once it is gone, one
// is started at once.
TEST(DaemonKeeper, ADaemonItDidNotStartIsKeptToo) {
    KeptRoot r;
    os::SpawnSpec spec;
    spec.program = r.daemon.program;
    spec.args = {"run", "--id", "main", "--root", r.root().string()};
    spec.env = os::current_environment();
    auto earlier = os::spawn(spec);
    ASSERT_TRUE(earlier) << earlier.error().display();
    ASSERT_TRUE(r.daemon.await_lines(1));

    r.b->keep_installed_daemon();
    EXPECT_TRUE(r.b->keeper()->keeping());
    EXPECT_FALSE(child_pid(*r.b));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.clock->tick(1s));
    EXPECT_FALSE(child_pid(*r.b)) << r.log();

    // Ours to kill: this test started it.
    earlier->kill_and_wait();
    ASSERT_TRUE(r.tick_until("started vasteld")) << r.log();
    const auto kept = child_pid(*r.b);
    ASSERT_TRUE(kept);
    EXPECT_NE(r.log().find("no vasteld runs on the root; starting one in 0.0 s"), std::string::npos) << r.log();
    ASSERT_TRUE(r.daemon.await_lines(2));
    EXPECT_TRUE(r.daemon.lines()[1].starts_with("start " + std::to_string(*kept) + " run --id main")) << r.daemon.lines()[1];
}

// A daemon that cannot start leaves a trace of each try in the daemon log:
// what it said, how it ended, when the next try comes.
TEST(DaemonKeeper, ADaemonThatCannotStartIsLoggedEachTime) {
    KeptRoot r(true);
    r.b->keep_installed_daemon();
    ASSERT_TRUE(r.tick_until("exit status: 2")) << r.log();
    r.clock->tick(5s);
    ASSERT_TRUE(r.tick_until("exit status: 2", 2)) << r.log();
    const std::string log = r.log();
    EXPECT_EQ(times_in(log, " keeper: started vasteld (pid "), 2u) << log;
    EXPECT_EQ(times_in(log, "{\"error_code\":\"SOCKET_BIND_FAILED\",\"op\":\"run\",\"status\":\"FAIL\"}\n"), 2u) << log;
    EXPECT_EQ(times_in(log, "vasteld: refused\n"), 2u) << log;
    EXPECT_EQ(times_in(log, ") ended after 0.0 s: exit status: 2; starting it again in 5.0 s\n"), 2u) << log;
    EXPECT_FALSE(child_pid(*r.b));
}

TEST(DaemonKeeper, AProgramThatCannotStartLeavesNoChildAndALine) {
    testing::BackendRig rig;
    const fs::path root = rig.dir / "root";
    fs::create_directories(root / kStateFolder);
    auto config = rig.config();
    config.install_mode = install_mode::FakeRoot{root};
    auto b = RealBackend::create(config);
    b->spawn_daemon_child(InstallPlan{.program = rig.dir / "missing/vasteld", .user = "alice", .home = "/Users/alice"});
    EXPECT_FALSE(child_pid(*b));
    const std::string log = testing::slurp(keeper::log_path(root));
    EXPECT_NE(log.find(" keeper: vasteld could not be started: "), std::string::npos) << log;
    EXPECT_NE(log.find("; trying again in 5.0 s\n"), std::string::npos) << log;
}

TEST(WaitForDaemon, RunsOutLeavingDaemonUpAsItWas) {
    for (bool up : {false, true}) {
        testing::BackendRig rig;
        auto clock = std::make_shared<testing::SocketWaitClock>();
        BackendSeams seams;
        seams.daemon_clock = clock;
        auto b = RealBackend::create(rig.config(), seams);
        b->lock_state()->daemon_up = up;
        EXPECT_FALSE(b->wait_for_daemon(700ms));
        EXPECT_GE(clock->elapsed(), 700ms);
        EXPECT_EQ(clock->pauses(), 4) << "a try every 200 ms";
        EXPECT_EQ(b->lock_state()->daemon_up, up);
    }
}

TEST(WaitForDaemon, ASocketThatAnswersLaterSetsDaemonUp) {
    testing::BackendRig rig;
    std::optional<testing::FakeDaemon> d;
    // The socket answers once the first try has failed.
    auto clock = std::make_shared<testing::SocketWaitClock>([&] {
        if (!d) d.emplace(rig.socket(), [](const testing::FakeRequest&) { return std::vector<testing::FakeStep>{}; });
    });
    BackendSeams seams;
    seams.daemon_clock = clock;
    auto b = RealBackend::create(rig.config(), seams);
    EXPECT_TRUE(b->wait_for_daemon(30s));
    EXPECT_EQ(clock->pauses(), 1);
    EXPECT_TRUE(b->lock_state()->daemon_up);
    EXPECT_TRUE(d->requests().empty());  // a probe only
}

}  // namespace
}  // namespace vorlo
