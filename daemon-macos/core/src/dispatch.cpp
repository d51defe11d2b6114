// Command dispatch: every command the server lets through reaches one handler
// here, behind the two shared gates.
#include <array>

#include "daemon-macos/core/core.hpp"

namespace vorlo {

namespace {

using CoreFn = Result<nlohmann::json, RpcError> (*)(Core&, Command, nlohmann::json&, const PeerInfo&);

RpcError gone() { return RpcError{ErrorCode::DaemonNotRunning, std::string("UNINSTALLED")}; }

constexpr rpc::HandlerTable<CoreFn> kHandlers{{
    {Command::StateGet, [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_state_get(a); }},
    {Command::ExitTest, [](Core& c, Command, nlohmann::json&, const PeerInfo&) { return c.cmd_exit_test(); }},
    {Command::ProtectOn,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_protect_on(a); }},
    {Command::HealthRun, [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_health_run(a); }},
    {Command::HealthFix, [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_health_fix(a); }},
    {Command::ProtectOff,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_protect_off(a); }},
    {Command::DiagExport, [](Core& c, Command, nlohmann::json&, const PeerInfo&) { return c.cmd_diag_export(); }},
    {Command::UninstallRun, [](Core& c, Command, nlohmann::json&, const PeerInfo&) { return c.cmd_uninstall_run(); }},
    {Command::ExitSetProxy,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_exit_set_proxy(a); }},
    {Command::UpdateInstall,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_update_install(a); }},
    {Command::ProtectResume,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_protect_resume(a); }},
    {Command::ExitImportKey,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_exit_import_key(a); }},
    {Command::ClaudeRelaunch,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_claude_relaunch(a); }},
    {Command::SurfaceDetails,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_surface_details(a); }},
    {Command::ExitListRoutes,
     [](Core& c, Command, nlohmann::json&, const PeerInfo&) { return c.cmd_exit_list_routes(); }},
    {Command::ExitDetectFiles,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_exit_detect_files(a); }},
    {Command::ProtectAllowTemp,
     [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_protect_allow_temp(a); }},
}};

// The shared gates, tested in this order: `confirm` must be JSON true, and an
// install receipt must be loaded. Commands not listed have neither (or, like
// "health.fix", decide per request).
struct Gates {
    Command cmd;
    bool confirm;
    bool receipt;
};
constexpr std::array<Gates, 10> kGates{{
    {Command::ExitTest, false, true},
    {Command::ProtectOn, false, true},
    {Command::ProtectOff, true, true},
    {Command::UninstallRun, true, true},
    {Command::ExitSetProxy, false, true},
    {Command::UpdateInstall, false, true},
    {Command::ProtectResume, false, true},
    {Command::ExitImportKey, false, true},
    {Command::ClaudeRelaunch, true, true},
    {Command::ProtectAllowTemp, true, true},
}};

std::optional<RpcError> gate(const Core& core, Command cmd, const nlohmann::json& args) {
    for (const auto& g : kGates) {
        if (g.cmd != cmd) continue;
        if (g.confirm) {
            auto it = args.find("confirm");
            if (it == args.end() || !it->is_boolean() || !it->get<bool>()) {
                return RpcError{ErrorCode::PermissionDenied, std::string("CONFIRM_REQUIRED")};
            }
        }
        if (g.receipt && !core.receipt) return RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")};
        break;
    }
    return std::nullopt;
}

}  // namespace

// An uninstalled core refuses every name alike, listed or not.
std::optional<RpcError> Core::refuse_unlisted() { return uninstalled ? std::optional<RpcError>(gone()) : std::nullopt; }

Result<nlohmann::json, RpcError> Core::handle(Command cmd, nlohmann::json args, const PeerInfo& peer) {
    if (uninstalled) return unexpected(gone());
    const CoreFn fn = rpc::served_by_core(cmd) ? kHandlers.at(cmd) : nullptr;
    if (!fn) {
        return unexpected(RpcError{ErrorCode::NotImplemented,
                                   "COMMAND_NOT_ALLOWED: " + std::string(rpc::command_name(cmd))});
    }
    if (!args.is_object()) args = nlohmann::json::object();
    Result<nlohmann::json, RpcError> answer = unexpected(RpcError{ErrorCode::InternalError, std::nullopt});
    if (auto refused = gate(*this, cmd, args)) {
        answer = unexpected(std::move(*refused));
    } else {
        answer = fn(*this, cmd, args, peer);
    }
    // No command leaves a long operation behind, whatever its outcome.
    pending.reset();
    // Any other command may have changed what the snapshot shows; marked
    // before its answer goes out, so the client's next state.get sees it.
    if (cmd != Command::StateGet) kept_state.changed();
    return answer;
}

}  // namespace vorlo
