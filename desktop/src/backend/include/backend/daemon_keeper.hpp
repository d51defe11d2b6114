#pragma once
// The fake-root mode's stand-in for the LaunchDaemon's KeepAlive: one keeper
// per root, owning the daemon child, the thread that watches the root and the
// clock its throttle reads. It keeps whatever daemon runs on the root, its
// own child or one it found running there (started by an earlier app); one
// that is gone is started again while the install is there, at most once per
// keeper::kRestartThrottle. Its own lines and its children's output go to the
// daemon log the README names. The real app has no keeper: launchd keeps the
// installed daemon.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/install_plan.hpp"
#include "os/thread.hpp"

namespace vorlo {

namespace keeper {
// How long a daemon child has to stop its engine and remove its socket.
inline constexpr std::chrono::seconds kStopGrace{5};
// The installed job's ThrottleInterval: the least time between two starts of
// a daemon that keeps exiting.
inline constexpr std::chrono::seconds kRestartThrottle{5};
// How often the keeper looks at the root.
inline constexpr std::chrono::milliseconds kLookEvery{500};

// The daemon's log and the lock a serving daemon holds, in the state folder
// of install "main" below the root.
std::filesystem::path log_path(const std::filesystem::path& root);
std::filesystem::path lock_path(const std::filesystem::path& root);
}  // namespace keeper

// Monotonic time and the pauses of the keeper and of the wait for a daemon's
// socket; tests give their own, so that none waits out a throttle.
class DaemonClock {
public:
    virtual ~DaemonClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Pauses for `d`, or until `stop` is asked; true when it was.
    virtual bool pause(std::chrono::milliseconds d, const os::StopSignal& stop) = 0;
};

class SteadyDaemonClock final : public DaemonClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    bool pause(std::chrono::milliseconds d, const os::StopSignal& stop) override { return stop.wait_for(d); }
};

struct KeeperSetup {
    std::filesystem::path root;    // the fake root, which the daemon runs below
    std::filesystem::path socket;  // the daemon's socket
    // Whether the install is there (its LaunchDaemon property list).
    std::function<bool()> installed;
    std::shared_ptr<DaemonClock> clock;  // empty: the steady clock
};

class DaemonKeeper {
public:
    explicit DaemonKeeper(KeeperSetup setup);
    // As stop().
    ~DaemonKeeper();
    DaemonKeeper(const DaemonKeeper&) = delete;
    DaemonKeeper& operator=(const DaemonKeeper&) = delete;

    // Starts the plan's daemon now as the keeper's child ("run --id main
    // --root {root} --home {home} --user {user}", with the app's environment
    // and its output in the daemon log), ending the child before it first so
    // that two daemons never share one root; the root is kept from then on.
    // False when the program could not be started (logged).
    bool start(const InstallPlan& plan);
    // Keeps the root from now on with the plan's daemon: with the install
    // there and no daemon running on the root, one is started now.
    void keep(const InstallPlan& plan);
    // Ends the child (SIGTERM, up to kStopGrace to go, then SIGKILL; always
    // reaped) and keeps nothing until the next start or keep: an uninstall,
    // or the app stopped by a signal. A daemon it did not start is left
    // alone.
    void stop();
    // Keeps nothing more and lets the child run on without the app, as the
    // installed daemon goes on after a quit: its pid, or -1 with none.
    pid_t release();

    // The keeper's child as it last saw it.
    std::optional<pid_t> child_pid() const;
    // Whether a daemon that goes is started again: between a start or keep
    // and a stop or release.
    bool keeping() const;

private:
    struct Core;
    void ensure_thread();
    void end_thread();

    std::shared_ptr<Core> core_;
    std::mutex thread_mutex_;
    os::StoppableThread thread_;
};

}  // namespace vorlo
