// The daemon the app runs itself in the fake-root mode, and the wait for a
// freshly installed daemon's socket.
#include <thread>

#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "os/deadline.hpp"

namespace vorlo {

using namespace std::chrono_literals;

namespace {
constexpr auto kSocketPoll = 200ms;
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
