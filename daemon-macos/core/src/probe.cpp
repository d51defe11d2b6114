// The health probe through the engine's own port: the only thing that passes
// the port to Claude's group while the daemon runs, and what takes it away
// again when the exit goes quiet. A silent port is not yet the channel's
// fault: the channel itself is asked before it is blamed, so a refused login
// and a hung engine are told as what they are.
#include "core/copy.hpp"
#include "daemon-macos/core/core.hpp"

namespace vorlo {

namespace {

constexpr std::uint32_t kFailuresToGiveUp = 3;
constexpr std::int64_t kReselectAfter = 90;

}  // namespace

void Core::tell_fault(ErrorCode code) {
    if (told_fault == code) return;
    told_fault = code;
    const copy::ErrorCopy& text = copy::error_copy(code);
    hub->emit("error", ErrorEvent::make(code, text.headline(lang), text.detail(lang), text.action_in(lang)).to_value());
}

void Core::channel_down(std::int64_t t, BlockReason reason, UpstreamStatus verdict, ErrorCode code) {
    if (engine && engine->state().is_running()) engine_block(reason);
    withdraw_pass();
    upstream = verdict;
    exit_retry_at = t + kExitRetryAfter;
    // The block is told now, not at the next paced state event.
    emit_state_if_changed();
    tell_fault(code);
}

bool Core::fresh_engine_answers(std::int64_t t) {
    if (!engine || !engine->last_config()) return false;
    RenderedConfig again = *engine->last_config();
    if (auto started = engine->start(std::move(again)); !started) {
        log("probe: a fresh engine did not start: " + started.error().code);
        return false;
    }
    clear_probe_record();
    run_probe(t);
    if (!probe_v4_ok) return false;
    log("probe: a fresh engine answers; the one before it did not");
    return true;
}

void Core::run_probe(std::int64_t t) {
    if (!engine || !engine->state().is_running()) {
        probe_v4_ok = false;
        latency_ms.reset();
        return;
    }
    if (!receipt) return;
    const std::uint16_t port = receipt->port;

    const bool v6 = network->ipv6_enabled(sys);
    const LocalProbe v4_answer = network->probe_local(port, false);
    const bool v6_ok = v6 ? network->probe_local(port, true).ok : true;
    probe_v4_ok = v4_answer.ok;
    probe_v6_ok_or_disabled = v6_ok;
    latency_ms = v4_answer.ok ? v4_answer.latency_ms : std::nullopt;
    last_probe_at = t;

    if (v4_answer.ok) {
        probe_failures = 0;
        upstream = UpstreamStatus::Up;
        told_fault.reset();
        if (!fence.engine_pass && fence.enabled && receipt) {
            fence.engine_pass = true;
            if (auto applied = fence::apply_fence(sys, layout, *receipt, fence)) {
                log("fence: engine port passed (health probe answered)");
            } else {
                fence.engine_pass = false;
                log("fence: pass failed: " + applied.error().text);
            }
        }
        return;
    }

    ++probe_failures;
    log("probe: no answer through the local port (" + std::to_string(probe_failures) + " in a row)");

    // The user's own proxy can be asked without the engine; its refusal of
    // the login is the answer however often the engine was asked.
    const UserProxy* proxy = loaded_exit ? std::get_if<UserProxy>(&*loaded_exit) : nullptr;
    const std::optional<ProbeOutcome> direct = proxy ? std::optional(network->probe_proxy(*proxy)) : std::nullopt;
    if (direct == ProbeOutcome::AuthRejected) {
        log("probe: the channel refuses the login");
        channel_down(t, BlockReason::AuthRejected, UpstreamStatus::AuthRejected, ErrorCode::ProxyAuthRejected);
        return;
    }

    if (direct == ProbeOutcome::Reachable) {
        // The channel answers and the engine in front of it does not: the
        // fault is the engine's from this probe on, not the channel's. It is
        // restarted, after its back-off as a crashed one is.
        log("probe: the channel answers directly but not through the engine; restarting the engine");
        withdraw_pass();
        engine->restart_later();
        probe_failures = 0;
        emit_state_if_changed();
        return;
    }

    if (probe_failures < kFailuresToGiveUp) return;
    withdraw_pass();

    // Only a key file has other paths to try; each is tried in a fresh engine.
    const bool key_file = loaded_exit && std::holds_alternative<KeyFileExit>(*loaded_exit);
    if (key_file && t - last_selection_at >= kReselectAfter) {
        log("probe: three failures; re-selecting the path");
        auto again = bring_up_exit(true);
        if (again) return;
        log("probe: re-selection failed: " + std::string(to_string(again.error().code)) + " " +
            again.error().detail.value_or(""));
    } else if (!proxy) {
        // A tunnel is spoken only by the engine: a fresh one is the channel's
        // own answer.
        if (fresh_engine_answers(t)) return;
    }
    channel_down(t, BlockReason::UpstreamUnreachable, UpstreamStatus::Unreachable, ErrorCode::ProxyUnreachable);
}

}  // namespace vorlo
