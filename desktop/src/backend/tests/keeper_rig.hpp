#pragma once
// The keeper's tests' stand-in daemon programs and clocks: a program that
// logs its start and its end, and clocks that let a test say when time moves
// and when the keeper looks.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/daemon_keeper.hpp"
#include "backend/install_plan.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::testing {

// The job's property list and install "main"'s state folder below a root.
inline constexpr const char* kJobPlist = "Library/LaunchDaemons/app.brenmoor.daemon.plist";
inline constexpr const char* kStateFolder = "Library/Application Support/Brenmoor/main";

// How many times `part` stands in `text`.
inline std::size_t times_in(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A shell program standing in for vasteld. "run" logs "start <pid> <args>"
// with the inherited marker variable to `log` and runs until SIGTERM, after
// logging "end <pid>"; "install" answers a passing report and writes the
// job's property list on the root it is given, as the install does.
// `lock`: "run" holds the lock there, or is refused (exit status 2) while
// another holds it, as the daemon is. `refuses`: "run" only says why on its
// standard output and error and exits with status 2.
struct StandInDaemon {
    explicit StandInDaemon(const TempDir& dir, std::optional<std::filesystem::path> lock = std::nullopt,
                           bool refuses = false)
        : program(dir / "vasteld"), log(dir / "daemon.log") {
        std::string run;
        if (refuses) {
            run = "echo '{\"error_code\":\"SOCKET_BIND_FAILED\",\"op\":\"run\",\"status\":\"FAIL\"}'\n"
                  "echo 'vasteld: refused' >&2\n"
                  "exit 2\n";
        } else {
            if (lock) {
                run = "exec 9>>'" + lock->string() + "'\n"
                      "flock -n 9 || { echo '{\"status\":\"FAIL\"}'; exit 2; }\n";
            }
            run += "trap 'echo \"end $$\" >> " + log.string() + "; exit 0' TERM\n"
                   "echo \"start $$ $* marker=$VORLO_CHILD_MARKER\" >> " + log.string() + "\n"
                   // The lock is the shell's alone, as the daemon's is its own.
                   "while :; do sleep 0.05 9>&-; done\n";
        }
        spit_program(program, "#!/bin/sh\n"
                              "if [ \"$1\" = install ]; then\n"
                              "  while [ $# -gt 0 ] && [ \"$1\" != --root ]; do shift; done\n"
                              "  mkdir -p \"$2/Library/LaunchDaemons\" && echo '<plist/>' > \"$2/Library/LaunchDaemons/app.brenmoor.daemon.plist\"\n"
                              "  echo '{\"status\":\"PASS\",\"port\":47100,\"steps\":[],\"warnings\":[]}'\n"
                              "  exit 0\n"
                              "fi\n" + run);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(log));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Until the log has `n` lines.
    bool await_lines(std::size_t n) const {
        return eventually([&] { return lines().size() >= n; });
    }
    InstallPlan plan() const { return InstallPlan{.program = program, .user = "alice", .home = "/Users/alice"}; }

    std::filesystem::path program;
    std::filesystem::path log;
};

// Time moves and the keeper looks only when the test ticks: each pause
// waits for a tick, and tick() returns once the look it let happen is done.
class SteppedClock final : public DaemonClock {
public:
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::time_point{} + elapsed_;
    }
    bool pause(std::chrono::milliseconds, const os::StopSignal& stop) override {
        std::unique_lock lock(mutex_);
        ++pauses_;
        woken_.notify_all();
        while (granted_ == used_) {
            if (stop.requested()) return true;
            woken_.wait_for(lock, std::chrono::milliseconds(5));
        }
        ++used_;
        return false;
    }
    // Moves time on by `d`, lets the keeper look once and waits for that look.
    bool tick(std::chrono::milliseconds d = std::chrono::milliseconds(0)) {
        std::unique_lock lock(mutex_);
        elapsed_ += d;
        const auto want = ++granted_ + 1;  // the pause after the look
        woken_.notify_all();
        return woken_.wait_for(lock, kEventually, [&] { return pauses_ >= want; });
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    std::chrono::milliseconds elapsed_{0};
    std::uint64_t pauses_ = 0, granted_ = 0, used_ = 0;
};

// The wait for a socket passes its pauses at once, running `on_pause` before
// each; the keeper, whose looks are kLookEvery apart, never looks.
class SocketWaitClock final : public DaemonClock {
public:
    explicit SocketWaitClock(std::function<void()> on_pause = nullptr) : on_pause_(std::move(on_pause)) {}
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::time_point{} + elapsed_;
    }
    bool pause(std::chrono::milliseconds d, const os::StopSignal& stop) override {
        if (d == keeper::kLookEvery) {
            while (!stop.wait_for(std::chrono::hours(1))) {
            }
            return true;
        }
        if (on_pause_) on_pause_();
        std::lock_guard lock(mutex_);
        elapsed_ += d;
        ++pauses_;
        return false;
    }
    int pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    std::chrono::milliseconds elapsed() {
        std::lock_guard lock(mutex_);
        return elapsed_;
    }

private:
    std::function<void()> on_pause_;
    std::mutex mutex_;
    std::chrono::milliseconds elapsed_{0};
    int pauses_ = 0;
};

}  // namespace vorlo::testing
