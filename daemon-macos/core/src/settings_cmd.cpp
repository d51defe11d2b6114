// "settings.apply": the app's settings only root can put in effect while
// installed — the local ports Claude may still reach, into the fence's list
// with the rules loaded again in their current stage, and the API base, into
// Claude Code's managed settings.
#include "base/text.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"

namespace vorlo {

namespace {

RpcError invalid(std::string detail) { return RpcError{ErrorCode::ConfigInvalid, std::move(detail)}; }

// Whole numbers from 1024 to 65535, the ports the rules can hold; anything
// else refuses the whole request, so nothing half-applied is left.
Result<std::vector<std::uint16_t>, RpcError> ports_arg(const nlohmann::json& args) {
    auto it = args.find("allow_local_ports");
    if (it == args.end() || !it->is_array()) return unexpected(invalid("PORTS_INVALID"));
    std::vector<std::uint16_t> out;
    for (const auto& v : *it) {
        if (!v.is_number_integer()) return unexpected(invalid("PORTS_INVALID"));
        const auto n = v.get<std::int64_t>();
        if (n < 1024 || n > 65535) return unexpected(invalid("PORT_BELOW_1024_OR_ABOVE_65535"));
        out.push_back(static_cast<std::uint16_t>(n));
    }
    return out;
}

// A text "https://…" without white space; null or blank is the default.
Result<std::string, RpcError> api_base_arg(const nlohmann::json& args) {
    auto it = args.find("api_base");
    if (it == args.end() || it->is_null()) return std::string(managed::kDefaultApiBase);
    if (!it->is_string()) return unexpected(invalid("API_BASE_INVALID"));
    const std::string base(text::trim_ascii(it->get_ref<const std::string&>()));
    if (base.empty()) return std::string(managed::kDefaultApiBase);
    if (!base.starts_with("https://") || base.size() == 8 || text::has_white_space(base))
        return unexpected(invalid("API_BASE_INVALID"));
    return base;
}

}  // namespace

Result<nlohmann::json, RpcError> Core::cmd_settings_apply(const nlohmann::json& args) {
    if (!receipt) return unexpected(RpcError{ErrorCode::PermissionDenied, std::string("NOT_INSTALLED")});
    VORLO_TRY(const auto ports, ports_arg(args));
    VORLO_TRY(const std::string api_base, api_base_arg(args));

    if (auto written = pf::write_whitelist(sys, layout, ports); !written)
        return unexpected(daemon::internal(written.error()));
    if (auto applied = fence::apply_fence(sys, layout, *receipt, fence); !applied)
        return unexpected(daemon::internal(applied.error()));
    if (auto managed = managed::write_fragment(sys, layout, managed_values(api_base)); !managed)
        return unexpected(daemon::internal(managed.error()));

    std::string listed;
    for (auto p : pf::read_whitelist(sys, layout)) listed += (listed.empty() ? "" : ",") + std::to_string(p);
    log("settings.apply: allowed local ports [" + listed + "], API base " + api_base);
    drain_steps();
    emit_state_if_changed();
    return nlohmann::json{{"allow_local_ports", pf::read_whitelist(sys, layout)},
                          {"api_base", api_base},
                          {"applied", true},
                          {"ok", true}};
}

}  // namespace vorlo
