// The protection switches: "protect.on", "protect.off", "protect.allow_temp"
// and "protect.resume". pf follows the core's fence record through
// fence::apply_fence; the engine follows the exit through the bring-up.
#include <algorithm>
#include <cstdint>

#include "daemon-macos/core/core.hpp"
#include "exit/date.hpp"

namespace vorlo {

namespace {

constexpr std::uint64_t kSessionMinutesMax = 1440;
constexpr std::uint64_t kWindowMinutesMax = 60;
constexpr std::uint32_t kWindowMinutesDefault = 15;

// A JSON integer of at least 0 under `key`. Anything else (absent, negative,
// a fraction, 5.0, a text) is none, so the caller's default applies.
std::optional<std::uint64_t> whole_number(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

// Clamped into 1..max before anything multiplies it, so no value overflows.
std::uint32_t clamp_minutes(std::uint64_t n, std::uint64_t max) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, max));
}

std::optional<std::uint32_t> session_minutes(const nlohmann::json& args) {
    auto n = whole_number(args, "session_minutes");
    if (!n) return std::nullopt;  // a session without end
    return clamp_minutes(*n, kSessionMinutesMax);
}

RpcError not_installed() { return RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")}; }

}  // namespace

Result<nlohmann::json, RpcError> Core::cmd_protect_on(const nlohmann::json& args) {
    if (!receipt) return unexpected(not_installed());
    const Receipt held = *receipt;

    emit_progress(ProgressStep::ProtectFence);
    fence.enabled = true;
    fence.engine_pass = false;
    fence.temp_allow_until.reset();
    begin_session(session_minutes(args));
    if (auto applied = fence::apply_fence(sys, layout, held, fence); !applied) {
        // Soft: the user can try again; protection stays wanted in memory.
        log("protect.on: fence failed: " + applied.error().display());
        end_progress();
        return nlohmann::json{{"ok", false}, {"error_code", to_string(ErrorCode::DaemonNotRunning)}};
    }
    log("protect.on: fence applied (deny stage)");
    // Claude Code is sent to the engine again; the fence holds it meanwhile.
    if (auto managed = write_managed_settings(); !managed) {
        log("protect.on: managed settings failed: " + managed.error().display());
        end_progress();
        drain_steps();
        return nlohmann::json{{"ok", false}, {"error_code", to_string(ErrorCode::DaemonNotRunning)}};
    }
    told_fault.reset();
    off_since.reset();

    emit_progress(ProgressStep::ProtectEngine);
    auto up = bring_up_exit(false);
    emit_progress(ProgressStep::ProtectDone);
    end_progress();
    drain_steps();
    emit_state_if_changed();
    // The bring-up has logged its detail and scheduled any retry; the group
    // stays fenced meanwhile.
    const nlohmann::json code = up ? nlohmann::json(nullptr) : nlohmann::json(to_string(up.error().code));
    return nlohmann::json{{"ok", up.ok()}, {"error_code", code}};
}

Result<nlohmann::json, RpcError> Core::cmd_protect_off(const nlohmann::json&) {
    if (!receipt) return unexpected(not_installed());
    const Receipt held = *receipt;

    withdraw_pass();
    if (engine) engine->stop();
    clear_probe_record();
    fence.enabled = false;
    fence.engine_pass = false;
    fence.temp_allow_until.reset();
    fence.session_until.reset();
    session_over = false;
    if (upstream == UpstreamStatus::SessionOver) upstream = UpstreamStatus::Up;
    if (auto applied = fence::apply_fence(sys, layout, held, fence); !applied) {
        return unexpected(daemon::internal(applied.error()));
    }
    log("protect.off: rules flushed, engine stopped");
    told_fault.reset();
    off_since = now();
    // "Connects directly" is then what Claude Code's settings say too: no
    // proxy port where no engine listens.
    if (auto managed = write_managed_settings(); !managed) {
        drain_steps();
        emit_state_if_changed();
        return unexpected(daemon::internal(managed.error()));
    }
    log("protect.off: managed settings without the engine's proxy (Claude connects directly)");
    drain_steps();
    emit_state_if_changed();
    return nlohmann::json{{"ok", true}};
}

Result<nlohmann::json, RpcError> Core::cmd_protect_allow_temp(const nlohmann::json& args) {
    if (!receipt) return unexpected(not_installed());
    const Receipt held = *receipt;
    // Nothing is fenced, so there is nothing to open.
    if (!fence.enabled) return nlohmann::json{{"ok", false}, {"until", nullptr}};

    const auto n = whole_number(args, "minutes");
    const std::uint32_t minutes = n ? clamp_minutes(*n, kWindowMinutesMax) : kWindowMinutesDefault;
    const std::int64_t until = now() + static_cast<std::int64_t>(minutes) * 60;
    // A second window replaces the first; the tick closes it at its end even
    // when pf cannot be told now.
    fence.temp_allow_until = until;
    if (auto applied = fence::apply_fence(sys, layout, held, fence); !applied) {
        return unexpected(daemon::internal(applied.error()));
    }
    const std::string until_text = date::rfc3339_local(until);
    log("protect.allow_temp: window of " + std::to_string(minutes) + " min until " + until_text);
    drain_steps();
    emit_state_if_changed();
    return nlohmann::json{{"ok", true}, {"until", until_text}};
}

Result<nlohmann::json, RpcError> Core::cmd_protect_resume(const nlohmann::json& args) {
    if (!receipt) return unexpected(not_installed());
    const Receipt held = *receipt;

    if (fence.temp_allow_until) {
        fence.temp_allow_until.reset();
        if (auto applied = fence::apply_fence(sys, layout, held, fence); !applied) {
            return unexpected(daemon::internal(applied.error()));
        }
        log("protect.resume: window closed");
    }
    if (session_over && fence.enabled) {
        begin_session(session_minutes(args));
        if (auto applied = fence::apply_fence(sys, layout, held, fence); !applied) {
            return unexpected(daemon::internal(applied.error()));
        }
        log("protect.resume: new session");
        // The reply stays ok: the bring-up records the failure in the state
        // and schedules its retry.
        if (auto up = bring_up_exit(false); !up) {
            log("protect.resume: exit not up: " + std::string(to_string(up.error().code)) + " " +
                up.error().detail.value_or(""));
        }
    }
    drain_steps();
    emit_state_if_changed();
    return nlohmann::json{{"ok", true}};
}

}  // namespace vorlo
