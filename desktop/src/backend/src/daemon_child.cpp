// The daemon the app runs itself in the fake-root mode, and the wait for a
// freshly installed daemon's socket.
#include <algorithm>
#include <thread>

#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "os/deadline.hpp"
#include "os/thread_name.hpp"

namespace vorlo {

using namespace std::chrono_literals;

namespace {
constexpr auto kSocketPoll = 200ms;
constexpr auto kKeeperPoll = 500ms;
}

void real::end_daemon_child(os::Child& child) {
    // A daemon killed outright would leave its engine running with the
    // engine port, its lock and the socket file: the next daemon on that
    // root could never start its engine.
    (void)child.terminate(kDaemonStopGrace);
}

void RealBackend::spawn_daemon_child(const InstallPlan& plan) {
    const auto root = mode_.daemon_child_root();
    if (!root) return;

    // The old child goes first, so that two daemons never run on one root.
    std::optional<os::Child> old;
    {
        auto s = lock_state();
        old = std::move(s->daemon_child);
        s->daemon_child.reset();
    }
    if (old) real::end_daemon_child(*old);

    os::SpawnSpec spec;
    spec.program = plan.program;
    // The plan names the home as it lies inside the root (the daemon maps
    // every path into its root), so both sides see the same folder.
    spec.args = {"run", "--id", "main", "--root", root->string(), "--home", plan.home.string(), "--user", plan.user};
    // The environment carries what a fixture daemon is pointed at, such as
    // VASTEL_SING_BOX.
    spec.env = os::current_environment();
    auto child = os::spawn(spec);
    if (!child) return;

    // A concurrent start may have recorded its own child meanwhile.
    {
        auto s = lock_state();
        old = std::move(s->daemon_child);
        s->daemon_child = std::move(*child);
    }
    if (old) real::end_daemon_child(*old);
    ensure_daemon_keeper();
}

void RealBackend::ensure_daemon_keeper() {
    if (!mode_.daemon_child_root()) return;
    std::weak_ptr<RealBackend> self = weak_from_this();
    std::lock_guard lock(threads_mutex_);
    if (daemon_keeper_.running() || self.expired() || quitting_.load()) return;
    auto started = os::StoppableThread::start([self = std::move(self)](const os::StopSignal& stop) {
        os::name_thread("brenmoor-daemon-keeper");
        // When the child now running was started.
        auto started_at = std::chrono::steady_clock::now();
        // When the child that exited is started again; pending once it exited.
        auto restart_at = started_at;
        bool pending = false;
        while (!stop.wait_for(kKeeperPoll)) {
            const auto b = self.lock();
            if (!b || b->quitting_.load()) return;
            const auto now = std::chrono::steady_clock::now();
            if (!pending) {
                auto st = b->lock_state();
                // No child: the app ended it itself, or none was started.
                if (!st->daemon_child) continue;
                auto status = st->daemon_child->try_wait();
                if (status && !status->has_value()) continue;  // still running
                st->daemon_child.reset();
                // An uninstall ends the daemon for good, as it unloads the job.
                if (st->uninstalled) continue;
                // launchd waits out the throttle before it starts the job again.
                restart_at = std::max(now, started_at + real::kDaemonRestartThrottle);
                pending = true;
            }
            if (now < restart_at) continue;
            pending = false;
            // A child started meanwhile (an install) is left to run.
            if (b->lock_state()->daemon_child || !b->mode_.daemon_installed()) continue;
            if (auto plan = install::plan(*b, false)) b->spawn_daemon_child(*plan);
            started_at = std::chrono::steady_clock::now();
        }
    });
    // Without the thread a daemon that dies stays down, as before.
    if (started) daemon_keeper_ = std::move(*started);
}

void RealBackend::start_installed_daemon() {
    if (!mode_.daemon_child_root() || !mode_.daemon_installed()) return;
    if (DaemonClient::connect(config_.socket_path)) return;
    if (auto plan = install::plan(*this, false)) spawn_daemon_child(*plan);
}

bool RealBackend::wait_for_daemon(std::chrono::milliseconds deadline) {
    const auto until = os::Deadline::after(deadline);
    while (!until.passed()) {
        if (DaemonClient::connect(config_.socket_path)) {
            lock_state()->daemon_up = true;
            return true;
        }
        std::this_thread::sleep_for(kSocketPoll);
    }
    return false;
}

}  // namespace vorlo
