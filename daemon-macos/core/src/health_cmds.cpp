// "health.run" and "health.fix": the check-up rules over the daemon's own
// observations, and the repairs only root can make.
#include "base/fail.hpp"
#include "core/health_evaluate.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/install/retire.hpp"

namespace vorlo {

namespace {

template <class T>
std::optional<T> name_arg(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return wire::from_name<T>(it->get_ref<const std::string&>());
}

nlohmann::json fix_answer(std::optional<ErrorCode> code) {
    return {{"ok", !code}, {"error_code", code ? nlohmann::json(to_string(*code)) : nlohmann::json(nullptr)}};
}

// Re-fences and re-marks; `restore` also switches protection back on, with
// Claude Code sent to the engine again.
Result<void, Fail> refence(Core& core, bool restore) {
    const bool was_on = core.fence.enabled;
    if (restore) core.fence.enabled = true;
    VORLO_TRY_VOID(fence::apply_fence(core.sys, core.layout, *core.receipt, core.fence));
    if (!was_on && core.fence.enabled) VORLO_TRY_VOID(core.write_managed_settings());
    VORLO_TRY(marking::mark_all(core.sys, core.layout, core.receipt->gid));
    return {};
}

// Every device is tried; the first failure is the outcome.
Result<void, Fail> retire_all(Core& core) {
    std::optional<Fail> first;
    for (const auto& device : retire::find_v5_devices(core.sys, core.layout)) {
        auto done = retire::retire_v5_device(core.sys, core.layout, device);
        if (!done && !first) first = done.error();
    }
    if (first) return unexpected(*first);
    return {};
}

}  // namespace

Result<nlohmann::json, RpcError> Core::cmd_health_run(const nlohmann::json& args) {
    // Anything but "quick" is a full check-up.
    const bool full = name_arg<HealthRunLevel>(args, "level") != HealthRunLevel::Quick;
    // A full check-up tests the channel as the connection test does, so its
    // verdict is this run's, not the last tick's (nor none at all).
    std::optional<ExitCheck> channel;
    if (full && receipt && exit_record.kind != ExitKind::None) channel = check_exit();
    HealthInput in = health_input(full, daemon::lang_of(args, lang));
    if (channel) {
        in.exit_dns.exit_reachable = channel->ok;
        in.exit_dns.exit_refused = channel->error == ErrorCode::ProxyAuthRejected;
        if (channel->ok && channel->exit_ip) in.exit_dns.exit_address = channel->exit_ip;
    }
    const HealthOutcome outcome = health::evaluate(in);
    return outcome.report.to_value();
}

Result<nlohmann::json, RpcError> Core::cmd_health_fix(const nlohmann::json& args) {
    const auto row = name_arg<HealthRowId>(args, "item_id");
    if (!row) return unexpected(RpcError{ErrorCode::NotImplemented, std::string("ITEM_ID_INVALID")});
    const auto action = health::evaluate(health_input(true, daemon::lang_of(args, lang))).fix_for(*row);
    if (!action) return fix_answer(ErrorCode::NotImplemented);

    const bool needs_install =
        std::holds_alternative<Refence>(*action) || std::holds_alternative<ReinstallOfficial>(*action);
    if (needs_install && !receipt)
        return unexpected(RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")});

    Result<void, Fail> done = std::visit(
        [&](const auto& a) -> Result<void, Fail> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Refence>) return refence(*this, true);
            else if constexpr (std::is_same_v<A, ReinstallOfficial>) return refence(*this, false);
            else if constexpr (std::is_same_v<A, RetireLeftovers>) return retire_all(*this);
            else return sys.chmod_user_file(a.path, 0600);
        },
        *action);

    const std::string name(wire::name_of(*row));
    log("health.fix " + name + ": " + (done ? std::string("done") : done.error().display()));
    drain_steps();
    emit_state_if_changed();
    // The failure's own code and text go to the log only.
    return fix_answer(done ? std::nullopt : std::optional(ErrorCode::DaemonNotRunning));
}

}  // namespace vorlo
