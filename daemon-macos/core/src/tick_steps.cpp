// The tick's time-driven steps: the engine's death and restart, the end of a
// timed session, the end of a temporary-allow window and the exit retry.
#include "daemon-macos/core/core.hpp"
#include "ipc/record_io.hpp"

namespace vorlo {

void Core::supervise_engine(std::int64_t t) {
    if (!engine) return;
    const EngineState state = engine->poll();
    if (!state.is_running() && engine_was_running) {
        log("engine: no longer running (" + record_io::compact(state.to_json()) + ")");
        withdraw_pass();
        probe_v4_ok = false;
        latency_ms.reset();
        // Told before the restart below can undo it: an outage shorter than
        // the state events' pace still reaches the subscribers.
        emit_state_if_changed();
    }
    if (auto restarted = engine->maybe_restart(monotonic())) {
        engine_port_held.reset();
        if (!*restarted && restarted->error().code == "PORT_UNAVAILABLE") engine_port_held = engine->listen_port();
        if (*restarted) {
            log("engine: restarted after the back-off");
            clear_probe_record();
            run_probe(t);
        } else {
            log("engine: restart failed: " + restarted->error().code);
        }
    }
    engine_was_running = engine->state().is_running();
}

void Core::end_session_if_due(std::int64_t t) {
    if (!fence.enabled || session_over || !fence.session_until || *fence.session_until > t) return;
    // The end stays in the fence record: a daemon started later must still
    // find the session over rather than bring the exit up again.
    session_over = true;
    withdraw_pass();
    if (engine) engine->stop();
    clear_probe_record();
    exit_retry_at.reset();
    upstream = UpstreamStatus::SessionOver;
    if (receipt) {
        if (auto applied = fence::apply_fence(sys, layout, *receipt, fence); !applied) {
            log("session: fence record failed: " + applied.error().text);
        }
    }
    log("session: time is up; engine stopped, fence kept (nothing leaks)");
    emit_state_if_changed();
}

void Core::close_window_if_due(std::int64_t t) {
    if (!fence.temp_allow_until || *fence.temp_allow_until > t) return;
    fence.temp_allow_until.reset();
    if (!receipt) return;
    if (auto applied = fence::apply_fence(sys, layout, *receipt, fence)) {
        log("fence: temporary allow window closed");
    } else {
        log("fence: closing the window failed: " + applied.error().text);
    }
}

void Core::retry_exit_if_due(std::int64_t t) {
    if (!exit_retry_at || *exit_retry_at > t || !loaded_exit || !fence.enabled || session_over) return;
    exit_retry_at.reset();
    const bool reselect = reselect_on_retry;
    reselect_on_retry = false;
    log(reselect ? "exit: retrying the upstream (re-selecting the path)" : "exit: retrying the upstream");
    auto up = bring_up_exit(reselect);
    if (up) return;
    log("exit: retry failed: " + std::string(to_string(up.error().code)) + " " + up.error().detail.value_or(""));
    reselect_on_retry = true;
    if (!exit_retry_at) exit_retry_at = t + kExitRetryAfter;
    // What the retry found is told at once: a channel that came back
    // refusing the login is not left under the notice that it was unreachable.
    const ErrorCode code = up.error().code;
    if (code == ErrorCode::ProxyAuthRejected || code == ErrorCode::ProxyUnreachable ||
        code == ErrorCode::UpstreamUnreliable) {
        emit_state_if_changed();
        tell_fault(code);
    }
}

}  // namespace vorlo
