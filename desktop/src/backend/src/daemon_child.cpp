// The daemon the app keeps itself in the fake-root mode, and the wait for a
// freshly started daemon's socket.
#include "backend/install.hpp"
#include "backend/real_backend.hpp"

namespace vorlo {

using namespace std::chrono_literals;

namespace {
constexpr auto kSocketPoll = 200ms;
}

void RealBackend::spawn_daemon_child(const InstallPlan& plan) {
    if (keeper_) keeper_->start(plan);
}

void RealBackend::keep_installed_daemon() {
    if (!keeper_ || !mode_.daemon_installed()) return;
    if (auto plan = install::plan(*this, false)) keeper_->keep(*plan);
}

bool RealBackend::wait_for_daemon(std::chrono::milliseconds deadline) {
    DaemonClock& clock = *seams_.daemon_clock;
    const auto until = clock.now() + deadline;
    // Never asked: the wait ends only at the deadline or at an answer.
    const os::StopSignal no_stop;
    for (;;) {
        if (DaemonClient::connect(config_.socket_path)) {
            lock_state()->daemon_up = true;
            return true;
        }
        if (clock.now() >= until) return false;
        clock.pause(kSocketPoll, no_stop);
    }
}

}  // namespace vorlo
