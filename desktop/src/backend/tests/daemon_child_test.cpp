// The daemon child of the fake-root mode and the wait for a daemon socket,
// with a stand-in daemon program that logs its start and its end.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Logs "start <pid> <args>" and the inherited marker variable, ends on
// SIGTERM after logging "end <pid>".
struct StandInDaemon {
    explicit StandInDaemon(const testing::TempDir& dir) : program(dir / "vasteld"), log(dir / "daemon.log") {
        testing::spit(program, "#!/bin/sh\n"
                               "trap 'echo \"end $$\" >> " + log.string() + "; exit 0' TERM\n"
                               "echo \"start $$ $* marker=$VORLO_CHILD_MARKER\" >> " + log.string() + "\n"
                               "while :; do sleep 0.05; done\n");
        ::chmod(program.c_str(), 0755);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(testing::slurp(log));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Until the log has `n` lines.
    bool await_lines(std::size_t n) const {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (lines().size() >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    InstallPlan plan() const { return InstallPlan{.program = program, .user = "alice", .home = "/Users/alice"}; }

    fs::path program;
    fs::path log;
};

std::optional<pid_t> child_pid(RealBackend& b) {
    auto s = b.lock_state();
    if (!s->daemon_child) return std::nullopt;
    return s->daemon_child->pid();
}

bool reaped(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(DaemonChild, OnlyTheFakeRootModeStartsOne) {
    const InstallMode modes[] = {install_mode::Admin{}, install_mode::DryRun{}};
    for (const auto& mode : modes) {
        testing::BackendRig rig;
        StandInDaemon daemon(rig.dir);
        auto config = rig.config();
        config.install_mode = mode;
        auto b = RealBackend::create(config);
        b->spawn_daemon_child(daemon.plan());
        EXPECT_FALSE(child_pid(*b));
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(fs::exists(daemon.log));
    }
}

TEST(DaemonChild, RunsThePlansProgramWithTheAppsEnvironment) {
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
TEST(DaemonChild, ASecondStartEndsTheFirstAndTeardownEndsTheLast) {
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
    EXPECT_TRUE(reaped(*first));
    ASSERT_TRUE(daemon.await_lines(3));

    b.reset();
    EXPECT_TRUE(reaped(*second));
    const auto lines = daemon.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("start " + std::to_string(*first) + " "));
    EXPECT_EQ(lines[1], "end " + std::to_string(*first));
    EXPECT_TRUE(lines[2].starts_with("start " + std::to_string(*second) + " "));
    EXPECT_EQ(lines[3], "end " + std::to_string(*second));
}

// A kept root: the install is there but nothing serves its socket, so the
// app starts the daemon as after an install, naming the home as the daemon
// sees it below the root. A root without an install, or with a daemon that
// answers, gets none.
TEST(DaemonChild, AKeptRootStartsItsDaemon) {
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
        if (c.installed) testing::spit(root / "Library/LaunchDaemons/app.brenmoor.daemon.plist", "<plist/>");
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
        b->start_installed_daemon();
        const auto pid = child_pid(*b);
        EXPECT_EQ(pid.has_value(), c.want_child) << c.name;
        if (!pid) continue;
        ASSERT_TRUE(daemon.await_lines(1)) << c.name;
        EXPECT_TRUE(daemon.lines()[0].starts_with("start " + std::to_string(*pid) + " run --id main --root " +
                                                  root.string() + " --home /Users/alice --user alice"))
            << daemon.lines()[0];
    }
}

// A child that dies while the app runs is started again once the job's
// throttle has passed since its start, as launchd's KeepAlive does; after an
// uninstall, or with the install gone, it stays down. The cases run side by
// side, each on a root of its own.
TEST(DaemonChild, ADeadChildIsStartedAgainWhileInstalled) {
    struct Case {
        const char* name;
        bool uninstalled;
        bool plist_kept;
        bool want_restart;
    };
    const Case cases[] = {
        {"killed while installed", false, true, true},
        {"ended by an uninstall", true, true, false},
        {"install removed", false, false, false},
    };
    struct Run {
        testing::BackendRig rig;
        std::optional<StandInDaemon> daemon;
        std::shared_ptr<RealBackend> b;
        pid_t first = -1;
        std::chrono::steady_clock::time_point started;
    };
    // The restarts read the home and user as the first start did.
    testing::TempDir home_dir;
    testing::ScopedEnv home("HOME", home_dir.path().string());
    testing::ScopedEnv user("USER", "alice");
    std::vector<std::unique_ptr<Run>> runs;
    for (const auto& c : cases) {
        auto& r = *runs.emplace_back(std::make_unique<Run>());
        r.daemon.emplace(r.rig.dir);
        const fs::path root = r.rig.dir / "root";
        const fs::path plist = root / "Library/LaunchDaemons/app.brenmoor.daemon.plist";
        testing::spit(plist, "<plist/>");
        auto config = r.rig.config();
        config.install_mode = install_mode::FakeRoot{root};
        config.payload_dir = r.rig.dir.path();
        r.b = RealBackend::create(config);
        r.started = std::chrono::steady_clock::now();
        r.b->start_installed_daemon();
        const auto pid = child_pid(*r.b);
        ASSERT_TRUE(pid) << c.name;
        r.first = *pid;
        ASSERT_TRUE(r.daemon->await_lines(1)) << c.name;
        r.b->lock_state()->uninstalled = c.uninstalled;
        if (!c.plist_kept) fs::remove(plist);
        ::kill(r.first, SIGKILL);
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        Run& r = *runs[i];
        if (c.want_restart) {
            ASSERT_TRUE(r.daemon->await_lines(2)) << c.name;
            EXPECT_GE(std::chrono::steady_clock::now() - r.started, real::kDaemonRestartThrottle) << c.name;
            const auto again = child_pid(*r.b);
            ASSERT_TRUE(again) << c.name;
            EXPECT_NE(*again, r.first) << c.name;
            EXPECT_TRUE(r.daemon->lines()[1].starts_with("start " + std::to_string(*again) + " run --id main"))
                << r.daemon->lines()[1];
        } else {
            const auto until = r.started + real::kDaemonRestartThrottle + 1500ms;
            while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
            EXPECT_EQ(r.daemon->lines().size(), 1u) << c.name;
            EXPECT_FALSE(child_pid(*r.b)) << c.name;
        }
        EXPECT_TRUE(reaped(r.first)) << c.name;
    }
}

TEST(DaemonChild, AProgramThatCannotStartLeavesNoChild) {
    testing::BackendRig rig;
    auto config = rig.config();
    config.install_mode = install_mode::FakeRoot{rig.dir / "root"};
    auto b = RealBackend::create(config);
    b->spawn_daemon_child(InstallPlan{.program = rig.dir / "missing/vasteld", .user = "alice", .home = "/Users/alice"});
    EXPECT_FALSE(child_pid(*b));
}

TEST(WaitForDaemon, RunsOutLeavingDaemonUpAsItWas) {
    for (bool up : {false, true}) {
        testing::BackendRig rig;
        auto b = rig.make();
        b->lock_state()->daemon_up = up;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(b->wait_for_daemon(700ms));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
        EXPECT_EQ(b->lock_state()->daemon_up, up);
    }
}

TEST(WaitForDaemon, ASocketThatAnswersLaterSetsDaemonUp) {
    testing::BackendRig rig;
    auto b = rig.make();
    std::optional<testing::FakeDaemon> d;
    std::thread late([&] {
        std::this_thread::sleep_for(500ms);
        d.emplace(rig.socket(), [](const testing::FakeRequest&) { return std::vector<testing::FakeStep>{}; });
    });
    const bool came = b->wait_for_daemon(30s);
    late.join();
    EXPECT_TRUE(came);
    EXPECT_TRUE(b->lock_state()->daemon_up);
    EXPECT_TRUE(d->requests().empty());  // a probe only
}

}  // namespace
}  // namespace vorlo
