// One pass of the daemon's housekeeping, about once a second under the core
// lock. Nothing here fails: problems are logged and the pass goes on.
#include "daemon-macos/core/core.hpp"

namespace vorlo {

void Core::tick() {
    // Read once: every epoch-second rule of this pass compares with it.
    [[maybe_unused]] const std::int64_t t = now();

    if (!receipt) {
        if (auto found = status::read_receipt(sys, layout)) set_receipt(std::move(found));
    }

    write_engine_status(false);

    const auto mono = monotonic();
    if (!last_tick_emit || mono - *last_tick_emit >= state_event_gap) {
        last_tick_emit = mono;
        emit_state_if_changed();
    }

    drain_steps();
}

}  // namespace vorlo
