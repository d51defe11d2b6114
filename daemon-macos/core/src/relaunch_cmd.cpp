// "claude.relaunch": ends the Claude processes running outside the fence so
// that they start again inside it.
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/procs/procs.hpp"

namespace vorlo {

namespace {

template <class T, class F>
std::string list_text(const std::vector<T>& items, F each) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + std::string(each(items[i]));
    return out + "]";
}

std::string json_quoted(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Every field by name, in the outcome's order.
std::string outcome_text(const procs::RelaunchOutcome& o) {
    auto pid = [](std::uint32_t p) { return std::to_string(p); };
    return "closed=" + std::to_string(o.closed) + " still_running=" + list_text(o.still_running, pid) +
           " reopened_desktop=" +
           list_text(o.reopened_desktop, [](const std::filesystem::path& p) { return json_quoted(path_text(p)); }) +
           " kicked_agents=" + list_text(o.kicked_agents, [](const std::string& l) { return json_quoted(l); }) +
           " closed_terminal=" + list_text(o.closed_terminal, pid);
}

}  // namespace

Result<nlohmann::json, RpcError> Core::cmd_claude_relaunch(const nlohmann::json&) {
    // The dispatcher has asked for `confirm` and the receipt already.
    if (!receipt) return unexpected(RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")});
    const std::uint32_t gid = receipt->gid;

    emit_progress(ProgressStep::RelaunchClosing);
    const procs::RelaunchOutcome out = procs::relaunch_unfenced(sys, layout, *processes, gid, relaunch_grace);
    emit_progress(ProgressStep::RelaunchOpening);
    emit_progress(ProgressStep::RelaunchDone);
    end_progress();

    log("claude.relaunch: " + outcome_text(out));
    drain_steps();
    emit_state_if_changed();
    const bool ok = out.still_running.empty();
    const nlohmann::json code = ok ? nlohmann::json(nullptr) : nlohmann::json(to_string(ErrorCode::ClaudeUnfenced));
    // The dialog's words need what was reopened apart from what was only
    // closed: a terminal's Claude has nothing to restart it but its user.
    const std::size_t reopened = out.reopened_desktop.size() + out.kicked_agents.size();
    return nlohmann::json{{"ok", ok},
                          {"closed", out.closed},
                          {"closed_terminal", out.closed_terminal.size()},
                          {"error_code", code},
                          {"reopened", reopened}};
}

}  // namespace vorlo
