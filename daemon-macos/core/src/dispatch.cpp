// Command dispatch: every command the server lets through reaches one handler
// here, behind the two shared gates its row names.

#include "daemon-macos/core/core.hpp"

namespace vorlo {

namespace {

using CoreFn = Result<nlohmann::json, RpcError> (*)(Core&, Command, nlohmann::json&, const PeerInfo&);

// A command's handler and its shared gates, tested in this order: `confirm`
// must be JSON true, and an install receipt must be loaded. A command with
// neither (or, like "health.fix", one that decides per request) has none.
struct CoreHandler {
    CoreFn fn = nullptr;
    bool confirm = false;
    bool receipt = false;
    constexpr explicit operator bool() const { return fn != nullptr; }
};

RpcError gone() { return RpcError{ErrorCode::DaemonNotRunning, std::string("UNINSTALLED")}; }

constexpr rpc::HandlerTable<CoreHandler> kHandlers{{
    {Command::StateGet, {[](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_state_get(a); }}},
    {Command::ExitTest,
     {.fn = [](Core& c, Command, nlohmann::json&, const PeerInfo&) { return c.cmd_exit_test(); }, .receipt = true}},
    {Command::ProtectOn,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_protect_on(a); }, .receipt = true}},
    {Command::HealthRun, {[](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_health_run(a); }}},
    {Command::HealthFix, {[](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_health_fix(a); }}},
    {Command::ProtectOff,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_protect_off(a); },
      .confirm = true,
      .receipt = true}},
    {Command::DiagExport, {[](Core& c, Command, nlohmann::json&, const PeerInfo&) { return c.cmd_diag_export(); }}},
    {Command::UninstallRun,
     {.fn = [](Core& c, Command, nlohmann::json&, const PeerInfo&) { return c.cmd_uninstall_run(); },
      .confirm = true,
      .receipt = true}},
    {Command::ExitSetProxy,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_exit_set_proxy(a); },
      .receipt = true}},
    {Command::UpdateInstall,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_update_install(a); },
      .receipt = true}},
    {Command::ProtectResume,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_protect_resume(a); },
      .receipt = true}},
    {Command::ExitImportKey,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_exit_import_key(a); },
      .receipt = true}},
    {Command::ClaudeRelaunch,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_claude_relaunch(a); },
      .confirm = true,
      .receipt = true}},
    {Command::SurfaceDetails,
     {[](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_surface_details(a); }}},
    {Command::ExitListRoutes,
     {[](Core& c, Command, nlohmann::json&, const PeerInfo&) { return c.cmd_exit_list_routes(); }}},
    {Command::ExitDetectFiles,
     {[](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_exit_detect_files(a); }}},
    {Command::ProtectAllowTemp,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_protect_allow_temp(a); },
      .confirm = true,
      .receipt = true}},
    {Command::SettingsApply,
     {.fn = [](Core& c, Command, nlohmann::json& a, const PeerInfo&) { return c.cmd_settings_apply(a); },
      .receipt = true}},
}};

std::optional<RpcError> gate(const Core& core, const CoreHandler& h, const nlohmann::json& args) {
    if (h.confirm) {
        auto it = args.find("confirm");
        if (it == args.end() || !it->is_boolean() || !it->get<bool>()) {
            return RpcError{ErrorCode::PermissionDenied, std::string("CONFIRM_REQUIRED")};
        }
    }
    if (h.receipt && !core.receipt) return RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")};
    return std::nullopt;
}

}  // namespace

// An uninstalled core refuses every name alike, listed or not.
std::optional<RpcError> Core::refuse_unlisted() { return uninstalled ? std::optional<RpcError>(gone()) : std::nullopt; }

Result<nlohmann::json, RpcError> Core::handle(Command cmd, nlohmann::json args, const PeerInfo& peer) {
    if (uninstalled) return unexpected(gone());
    const CoreHandler handler = rpc::served_by_core(cmd) ? kHandlers.at(cmd) : CoreHandler{};
    if (!handler) {
        return unexpected(
            RpcError{ErrorCode::NotImplemented, "COMMAND_NOT_ALLOWED: " + std::string(rpc::command_name(cmd))});
    }
    if (!args.is_object()) args = nlohmann::json::object();
    Result<nlohmann::json, RpcError> answer = unexpected(RpcError{ErrorCode::InternalError, std::nullopt});
    if (auto refused = gate(*this, handler, args)) {
        answer = unexpected(std::move(*refused));
    } else {
        answer = handler.fn(*this, cmd, args, peer);
    }
    // No command leaves a long operation behind, whatever its outcome.
    pending.reset();
    // Any other command may have changed what the snapshot shows; marked
    // before its answer goes out, so the client's next state.get sees it.
    if (cmd != Command::StateGet) kept_state.changed();
    return answer;
}

}  // namespace vorlo
