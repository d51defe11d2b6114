// The health probe through the engine's own port: the only thing that passes
// the port to Claude's group while the daemon runs, and what takes it away
// again when the exit goes quiet.
#include "core/copy.hpp"
#include "daemon-macos/core/core.hpp"

namespace vorlo {

namespace {

constexpr std::uint32_t kFailuresToGiveUp = 3;
constexpr std::int64_t kReselectAfter = 90;

}  // namespace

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
    if (probe_failures < kFailuresToGiveUp) return;
    withdraw_pass();

    // Only a key file has other paths to try; a proxy or tunnel waits for
    // the retry.
    if (loaded_exit && std::holds_alternative<KeyFileExit>(*loaded_exit) && t - last_selection_at >= kReselectAfter) {
        log("probe: three failures; re-selecting the path");
        auto again = bring_up_exit(true);
        if (again) return;
        log("probe: re-selection failed: " + std::string(to_string(again.error().code)) + " " +
            again.error().detail.value_or(""));
    }
    if (engine && engine->state().is_running()) engine_block(BlockReason::UpstreamUnreachable);
    upstream = UpstreamStatus::Unreachable;
    exit_retry_at = t + kExitRetryAfter;

    const copy::ErrorCopy& text = copy::error_copy(ErrorCode::ProxyUnreachable);
    const ErrorEvent event =
        ErrorEvent::make(ErrorCode::ProxyUnreachable, text.headline(lang), text.detail(lang), text.action_in(lang));
    hub->emit("error", event.to_value());
}

}  // namespace vorlo
