#include <array>

#include "backend/app_operations.hpp"
#include "backend/real_backend.hpp"
#include "app_exit_commands.hpp"
#include "inline_handlers.hpp"

namespace vorlo {

using nlohmann::json;

namespace {

using Handler = CallResult (*)(RealBackend&, const json&);

struct Command {
    std::string_view name;
    Handler handler;
};

CallResult settings_get(RealBackend& b, const json& args) { return b.cmd_settings_get(args); }
CallResult settings_set(RealBackend& b, const json& args) { return b.cmd_settings_set(args); }
CallResult clean_run(RealBackend& b, const json& args) { return b.cmd_clean_run(args); }
CallResult protect_on(RealBackend& b, const json& args) { return b.cmd_protect_on(args); }
CallResult clean_restore(RealBackend& b, const json& args) { return b.cmd_clean_restore(args); }
CallResult login_get_url(RealBackend& b, const json&) { return b.cmd_login_get_url(); }
CallResult login_open_browser(RealBackend& b, const json&) { return b.cmd_login_open_browser(); }
CallResult login_submit_code(RealBackend& b, const json& args) { return b.cmd_login_submit_code(args); }
CallResult diag_export(RealBackend& b, const json&) { return b.cmd_diag_export(); }
CallResult health_run(RealBackend& b, const json& args) { return b.cmd_health_run(args); }
CallResult health_fix(RealBackend& b, const json& args) { return b.cmd_health_fix(args); }
CallResult update_apply(RealBackend& b, const json&) { return b.cmd_update_apply(); }
CallResult uninstall_run(RealBackend& b, const json& args) { return b.cmd_uninstall_run(args); }

constexpr std::array kCommands = {
    Command{"state.get", &inline_cmd::state_get},
    Command{"exit.detect_files", &exit_cmd::detect_files},
    Command{"exit.import_key", &exit_cmd::import_key},
    Command{"exit.set_proxy", &exit_cmd::set_proxy},
    Command{"exit.list_routes", &inline_cmd::exit_list_routes},
    Command{"exit.test", &inline_cmd::exit_test},
    Command{"protect.on", &protect_on},
    Command{"protect.off", &inline_cmd::protect_off},
    Command{"protect.allow_temp", &inline_cmd::protect_allow_temp},
    Command{"protect.resume", &inline_cmd::protect_resume},
    Command{"health.run", &health_run},
    Command{"health.fix", &health_fix},
    Command{"clean.run", &clean_run},
    Command{"clean.restore", &clean_restore},
    Command{"login.get_url", &login_get_url},
    Command{"login.open_browser", &login_open_browser},
    Command{"login.submit_code", &login_submit_code},
    Command{"update.check", &inline_cmd::update_check},
    Command{"update.apply", &update_apply},
    Command{"update.install", &inline_cmd::update_install},
    Command{"diag.export", &diag_export},
    Command{"settings.get", &settings_get},
    Command{"settings.set", &settings_set},
    Command{"uninstall.run", &uninstall_run},
    Command{"claude.relaunch", &inline_cmd::claude_relaunch},
    Command{"surface.select", &inline_cmd::surface_select},
    Command{"surface.details", &inline_cmd::surface_details},
    Command{"tree.get", &inline_cmd::tree_get},
    Command{"exit.reconnect", &exit_cmd::reconnect},
};
static_assert(kCommands.size() == 29);

}  // namespace

CallResult RealBackend::call(std::string_view command, json args) {
    if (!args.is_object()) args = json::object();
    for (const auto& c : kCommands) {
        // Exact: length first, then every byte.
        if (c.name.size() != command.size() || c.name != command) continue;
        return c.handler(*this, args);
    }
    return unexpected(backend::err("UNKNOWN_COMMAND"));
}

}  // namespace vorlo
