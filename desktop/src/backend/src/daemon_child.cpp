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

bool RealBackend::wait_for_daemon(std::chrono::milliseconds deadline, const std::function<bool()>& gone) {
    DaemonClock& clock = *seams_.daemon_clock;
    const auto until = clock.now() + deadline;
    // Never asked: the wait ends at the deadline, at an answer, or once the
    // daemon waited for is gone.
    const os::StopSignal no_stop;
    for (;;) {
        if (DaemonClient::connect(config_.socket_path)) {
            lock_state()->daemon_up = true;
            return true;
        }
        if (clock.now() >= until || (gone && gone())) return false;
        clock.pause(kSocketPoll, no_stop);
    }
}

}  // namespace vorlo
