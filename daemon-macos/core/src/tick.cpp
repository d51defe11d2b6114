// One pass of the daemon's housekeeping, about once a second under the core
// lock. Nothing here fails: problems are logged and the pass goes on.
#include "daemon-macos/core/core.hpp"

namespace vorlo {

namespace {

std::string joined(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : sep) + item;
    return out;
}

}  // namespace

void Core::guard() {
    auto pass = patrol.tick(sys, layout, monotonic(), clock->now());
    if (!pass) {
        log("guard: " + pass.error().text);
        return;
    }
    if (!pass->marked.empty()) log("guard: marked " + joined(pass->marked, ", "));
    if (pass->anchor_rewritten || pass->anchor_reloaded || pass->pf_conf_repaired || pass->helpers_restored) {
        log(std::string("guard: anchor_rewritten=") + word(pass->anchor_rewritten) +
            " anchor_reloaded=" + word(pass->anchor_reloaded) + " pf_conf_repaired=" + word(pass->pf_conf_repaired) +
            " helpers_restored=" + word(pass->helpers_restored));
    }
}

void Core::tick() {
    // Read once: every epoch-second rule of this pass compares with it.
    const std::int64_t t = now();
    // What the machine shows (processes, files) is looked at again once a
    // tick; the steps below may change the core too.
    kept_state.changed();

    if (!receipt) {
        if (auto found = status::read_receipt(sys, layout)) set_receipt(std::move(found));
    }

    supervise_engine(t);
    end_session_if_due(t);
    close_window_if_due(t);
    retry_exit_if_due(t);
    // A restart above already probed with this `t`.
    if (engine && engine->state().is_running() &&
        (!last_probe_at || static_cast<std::uint64_t>(t - *last_probe_at) >= probe_interval_secs)) {
        run_probe(t);
    }

    if (receipt) guard();

    refresh_engine_status();

    const auto mono = monotonic();
    if (!last_tick_emit || mono - *last_tick_emit >= state_event_gap) {
        last_tick_emit = mono;
        emit_state_if_changed();
    }

    drain_steps();
}

}  // namespace vorlo
