// "surface.details": one surface's full rating, from the snapshot's facts.
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/proctable/processes.hpp"

namespace vorlo {

Result<nlohmann::json, RpcError> Core::cmd_surface_details(const nlohmann::json& args) {
    auto it = args.find("id");
    const std::optional<SurfaceId> id = it != args.end() && it->is_string()
                                            ? wire::from_name<SurfaceId>(it->get_ref<const std::string&>())
                                            : std::nullopt;
    if (!id) return unexpected(RpcError{ErrorCode::NotImplemented, std::string("SURFACE_ID_INVALID")});
    const Language in = daemon::lang_of(args, lang);

    // The snapshot is built in the core's own language: only its rules
    // evidence is read, and building it refreshes the Claude cache.
    const bool rules_present = build_state(lang).evidence.rules_present;
    const auto fence_gid = receipt ? std::optional<std::uint32_t>(receipt->gid) : std::nullopt;
    const auto unfenced = status::filter_claude_processes(processes->list(sys), sys.uid(), layout, fence_gid);
    // Unlike the snapshot, the desktop policy counts from the receipt alone.
    const SurfaceInput facts = surface_facts(rules_present, unfenced, false);
    return surface::score(*id, Platform::Macos, facts, in).to_value();
}

}  // namespace vorlo
