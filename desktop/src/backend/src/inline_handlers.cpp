#include "inline_handlers.hpp"

#include "backend/answers.hpp"
#include "backend/app_operations.hpp"
#include "backend/command_args.hpp"
#include "core/surface.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace inline_cmd {

namespace {

std::optional<SurfaceId> surface_id(const json& args) {
    const auto id = args.find("id");
    if (id == args.end() || !id->is_string()) return std::nullopt;
    return wire::from_name<SurfaceId>(id->get_ref<const std::string&>());
}

// After a protection change the interface must show the state that follows,
// whether or not the daemon accepted the change: the daemon's own, asked
// now, never the copy from before the change.
void follow_with_state(RealBackend& b) { b.emit("state:changed", b.fetch_state()); }

}  // namespace

CallResult exit_list_routes(RealBackend& b, const json&) {
    auto routes = b.daemon_call(Command::ExitListRoutes, json::object(), 30s);
    // The route table is informational: any failure shows as no routes.
    if (!routes) return json::array();
    return std::move(*routes);
}

CallResult exit_test(RealBackend& b, const json&) {
    return b.daemon_call_json(Command::ExitTest, json::object(), 300s, ordered_json{{"latency_ms", nullptr}, {"exit_ip", nullptr}});
}

CallResult protect_off(RealBackend& b, const json& args) {
    if (auto refused = command_args::require_confirm(args)) return unexpected(std::move(*refused));
    ordered_json out = b.daemon_call_json(Command::ProtectOff, json{{"confirm", true}}, 300s);
    follow_with_state(b);
    return out;
}

CallResult protect_allow_temp(RealBackend& b, const json& args) {
    if (auto refused = command_args::require_confirm(args)) return unexpected(std::move(*refused));
    ordered_json out = b.daemon_call_json(Command::ProtectAllowTemp, json{{"confirm", true}, {"minutes", command_args::allow_minutes(args)}},
                                  30s, ordered_json{{"until", nullptr}});
    follow_with_state(b);
    return out;
}

CallResult protect_resume(RealBackend& b, const json&) {
    if (auto reason = b.ensure_official_claude()) return b.refuse_protect_on(*reason);
    ordered_json out = b.daemon_call_json(Command::ProtectResume, json{{"session_minutes", nullptr}}, 300s);
    follow_with_state(b);
    return out;
}

CallResult claude_relaunch(RealBackend& b, const json& args) {
    if (auto refused = command_args::require_confirm(args)) return unexpected(std::move(*refused));
    ordered_json out = b.daemon_call_json(Command::ClaudeRelaunch, json{{"confirm", true}}, 300s, ordered_json{{"closed", 0}});
    follow_with_state(b);
    return out;
}

CallResult update_install(RealBackend& b, const json& args) { return b.daemon_call_json(Command::UpdateInstall, args, 300s); }

CallResult update_check(RealBackend& b, const json&) {
    const UpdateCheck found = update::check(b);
    // The reason tells the interface that no check could be made, so that a
    // failure never reads as "up to date"; the host names who failed.
    const json page = update::page_members(found, b.config().release_url);
    return ordered_json{{"available", found.available},
                        {"host", page["host"]},
                        {"notes_url", answer::optional_text_value(found.notes_url)},
                        {"offer", page["offer"]},
                        {"reason", page["reason"]},
                        {"version", answer::optional_text_value(found.version)}};
}

CallResult state_get(RealBackend& b, const json&) { return b.fetch_state(); }

CallResult surface_select(RealBackend& b, const json& args) {
    const auto id = surface_id(args);
    if (!id) return unexpected(backend::err("UNKNOWN_SETTING"));
    if (!b.settings_store().set(SettingKey::PreferredSurface, std::string(wire::name_of(*id))))
        return unexpected(backend::err("UNKNOWN_SETTING"));
    b.emit("state:changed", b.fetch_state());
    return json{{"ok", true}};
}

CallResult surface_details(RealBackend& b, const json& args) {
    const auto id = surface_id(args);
    if (!id) return unexpected(backend::err("UNKNOWN_SETTING"));
    auto details = b.daemon_call(Command::SurfaceDetails, json{{"id", std::string(wire::name_of(*id))}}, 30s);
    if (details) return std::move(*details);
    // Without the daemon nothing is observed: every fact reads as false and
    // the desktop policy and remote agents as unknown.
    // The record's text keeps its fields in the documented order.
    return ordered_json::parse(
        surface::score(*id, Platform::Macos, SurfaceInput{}, b.settings_store().language()).to_text());
}

CallResult tree_get(RealBackend&, const json&) {
    return ordered_json{{"ok", false}, {"nodes", ordered_json::array()}, {"error_code", "NOT_IMPLEMENTED"}};
}

}  // namespace inline_cmd
}  // namespace vorlo
