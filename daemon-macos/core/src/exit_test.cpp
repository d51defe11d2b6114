// "exit.test": the connection-test button. Brings the exit up when no engine
// runs, probes once through the local port, asks for the public address, and
// counts the answer as a fresh probe while Claude's traffic goes that way.
#include <limits>

#include "daemon-macos/core/core.hpp"

namespace vorlo {

namespace {

nlohmann::json test_failed(ErrorCode code) {
    return {{"ok", false}, {"latency_ms", nullptr}, {"exit_ip", nullptr}, {"error_code", to_string(code)}};
}

std::uint32_t whole_ms(MonoClock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (ms <= 0) return 0;
    if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

ExitCheck Core::check_exit() {
    if (!loaded_exit) return {.error = ErrorCode::ProxyUnreachable};
    const std::uint16_t port = receipt->port;

    // With isolation off, or its session over, Claude's traffic does not go
    // through the channel: the test tries the channel alone. An engine it
    // started must not stay up (nor its port passed) once the test has
    // answered, whatever the answer, and its answer is no evidence of
    // Claude's traffic.
    const bool in_use = fence.enabled && !session_over;
    auto end_if_not_in_use = [this, in_use] {
        if (in_use) return;
        withdraw_pass();
        if (engine) engine->stop();
        clear_probe_record();
        if (session_over) upstream = UpstreamStatus::SessionOver;
    };

    if (!engine || !engine->state().is_running()) {
        if (auto up = bring_up_exit(false); !up) {
            log("exit.test: engine not up (" + up.error().detail.value_or("?") + ")");
            end_if_not_in_use();
            return {.error = up.error().code};
        }
    }

    const LocalProbe probe = network->probe_local(port, false);
    if (!probe.ok) {
        log("exit.test: no answer through the local port");
        // The cause is asked of the channel itself where it can be: a proxy
        // that answers directly leaves the engine at fault.
        ErrorCode code =
            upstream == UpstreamStatus::AuthRejected ? ErrorCode::ProxyAuthRejected : ErrorCode::ProxyUnreachable;
        if (const auto* proxy = std::get_if<UserProxy>(&*loaded_exit)) {
            switch (network->probe_proxy(*proxy)) {
                case ProbeOutcome::AuthRejected: code = ErrorCode::ProxyAuthRejected; break;
                case ProbeOutcome::Unreachable: code = ErrorCode::ProxyUnreachable; break;
                case ProbeOutcome::Reachable: code = ErrorCode::InternalError; break;
            }
        }
        end_if_not_in_use();
        return {.error = code};
    }

    const auto asked = monotonic();
    std::optional<std::string> address = network->exit_address(port);
    const std::uint32_t address_ms = whole_ms(monotonic() - asked);

    // The probe's own time unless it read 0 (or none) while the address
    // request gave a usable one.
    std::optional<std::uint32_t> latency = probe.latency_ms;
    if ((!latency || *latency == 0) && address) latency = address_ms;

    log("exit.test: ok " + std::to_string(latency.value_or(0)) + " ms, address " + address.value_or("unknown"));
    if (in_use) {
        probe_v4_ok = true;
        latency_ms = latency;
        last_probe_at = now();
        probe_failures = 0;
    }
    end_if_not_in_use();
    return {.ok = true, .latency_ms = latency, .exit_ip = std::move(address)};
}

Result<nlohmann::json, RpcError> Core::cmd_exit_test() {
    if (!receipt) return unexpected(RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")});
    const ExitCheck check = check_exit();
    if (!check.ok) return test_failed(check.error.value_or(ErrorCode::ProxyUnreachable));
    return nlohmann::json{{"ok", true},
                          {"latency_ms", check.latency_ms ? nlohmann::json(*check.latency_ms) : nlohmann::json()},
                          {"exit_ip", check.exit_ip ? nlohmann::json(*check.exit_ip) : nlohmann::json()},
                          {"error_code", nullptr}};
}

}  // namespace vorlo
