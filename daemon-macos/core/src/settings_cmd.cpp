// "settings.apply": the app's settings only root can put in effect while
// installed — the local ports Claude may still reach, into the fence's list
// with the rules loaded again in their current stage, and the API base, into
// Claude Code's managed settings. A request that fails changes nothing: a
// bad value is refused before anything is written, and a step that fails
// puts back the fence and the list as they were.
#include "base/text.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/fence/local_ports.hpp"
#include "ipc/api_base.hpp"

namespace vorlo {

namespace {

RpcError invalid(std::string detail) { return RpcError{ErrorCode::ConfigInvalid, std::move(detail)}; }

// Whole numbers the rules can hold; anything else refuses the whole request.
Result<allow_local_ports::List, RpcError> ports_arg(const nlohmann::json& args) {
    auto it = args.find("allow_local_ports");
    if (it == args.end() || !it->is_array()) return unexpected(invalid("PORTS_INVALID"));
    std::vector<std::uint16_t> out;
    for (const auto& v : *it) {
        if (!v.is_number_integer()) return unexpected(invalid("PORTS_INVALID"));
        const auto n = v.get<std::int64_t>();
        if (!allow_local_ports::holds(n)) return unexpected(invalid("PORT_BELOW_1024_OR_ABOVE_65535"));
        out.push_back(static_cast<std::uint16_t>(n));
    }
    return allow_local_ports::List::of(std::move(out));
}

// Null or blank is the default; anything else must pass the one API base
// rule, which keeps credentials and control characters out of the fragment
// every user can read and out of the log.
Result<std::string, RpcError> api_base_arg(const nlohmann::json& args) {
    auto it = args.find("api_base");
    if (it == args.end() || it->is_null()) return std::string(managed::kDefaultApiBase);
    if (!it->is_string()) return unexpected(invalid("API_BASE_INVALID"));
    const std::string base(text::trim_ascii(it->get_ref<const std::string&>()));
    if (base.empty()) return std::string(managed::kDefaultApiBase);
    if (auto valid = api_base::check(base); !valid) return unexpected(invalid(valid.error()));
    return base;
}

std::string listed(const allow_local_ports::List& list) {
    std::string out;
    for (auto p : list.ports()) out += (out.empty() ? "" : ",") + std::to_string(p);
    return out;
}

}  // namespace

Result<nlohmann::json, RpcError> Core::cmd_settings_apply(const nlohmann::json& args) {
    if (!receipt) return unexpected(RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")});
    VORLO_TRY(const auto ports, ports_arg(args));
    VORLO_TRY(const std::string api_base, api_base_arg(args));

    const FencePolicy before = fence::read_policy(sys, layout, *receipt, fence);
    FencePolicy next = before;
    next.allow_local_ports = ports;
    // Whatever the failed step got to (a new anchor file, new rules loaded,
    // the new list), the fence is put back as it was; the managed settings
    // come last, so a failure before them leaves them alone.
    auto put_back = [&](const Fail& failed, bool list_written) {
        if (list_written) (void)allow_local_ports::write(sys, layout, before.allow_local_ports);
        if (auto restored = fence::apply_policy(sys, layout, before); !restored)
            log("settings.apply: the fence not put back: " + restored.error().display());
        drain_steps();
        return unexpected(daemon::internal(failed));
    };
    if (auto applied = fence::apply_policy(sys, layout, next); !applied) return put_back(applied.error(), false);
    // One atomic write: when it fails the old list is still there.
    if (auto written = allow_local_ports::write(sys, layout, next.allow_local_ports); !written)
        return put_back(written.error(), false);
    if (auto managed = managed::write_fragment(sys, layout, managed_values(api_base)); !managed)
        return put_back(managed.error(), true);

    log("settings.apply: allowed local ports [" + listed(ports) + "], API base " + api_base);
    drain_steps();
    emit_state_if_changed();
    return nlohmann::json{{"allow_local_ports", ports.ports()},
                          {"api_base", api_base},
                          {"applied", true},
                          {"ok", true}};
}

}  // namespace vorlo
