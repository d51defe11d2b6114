#include "daemon-macos/fence/fence.hpp"

#include <limits>

#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "ipc/strict_json.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

template <class J>
J fence_value(const FenceState& s) {
    J v = J::object();
    v["enabled"] = s.enabled;
    v["engine_pass"] = s.engine_pass;
    v["temp_allow_until"] = s.temp_allow_until ? J(*s.temp_allow_until) : J(nullptr);
    v["session_until"] = s.session_until ? J(*s.session_until) : J(nullptr);
    return v;
}

// A missing or null time is absent; any other kind than an integer that
// fits 64 signed bits is damage.
bool read_time(const json& o, const char* key, std::optional<std::int64_t>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(it->get<std::uint64_t>());
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

bool read_flag(const json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

std::optional<FenceState> parse_fence(std::string_view bytes) {
    auto doc = strict_json::parse(bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    FenceState s;
    if (!read_flag(*doc, "enabled", s.enabled) || !read_flag(*doc, "engine_pass", s.engine_pass) ||
        !read_time(*doc, "temp_allow_until", s.temp_allow_until) || !read_time(*doc, "session_until", s.session_until))
        return std::nullopt;
    return s;
}

}  // namespace

json FenceState::to_value() const { return fence_value<json>(*this); }

namespace fence {

FenceState read_fence(const Sys& sys, const Layout& layout) {
    auto bytes = sys.read(layout.fence_file());
    if (!bytes) return {};
    return parse_fence(*bytes).value_or(FenceState{});
}

Result<void, Fail> write_fence(Sys& sys, const Layout& layout, const FenceState& state) {
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    // Booleans, integers and nulls: nothing here can make the writer fail.
    return sys.write_atomic(layout.fence_file(), fence_value<ordered_json>(state).dump(2), 0600, Owner::root_wheel());
}

Result<void, Fail> apply_fence(Sys& sys, const Layout& layout, const Receipt& receipt, const FenceState& state) {
    VORLO_TRY_VOID(write_fence(sys, layout, state));
    if (state.enabled) {
        VORLO_TRY_VOID(pf::write_anchor_with(sys, layout, receipt.gid, receipt.port,
                                             AnchorStage{state.temp_allow_until, state.engine_pass}));
        VORLO_TRY_VOID(pf::add_pf_conf_block(sys, layout));
        return pf::apply_anchor(sys, layout);
    }
    // Each step below can be repeated, and the state on disk already says
    // off: a daemon killed half-way takes the rest down when it starts again.
    pf::flush_anchor(sys, pf::kAnchor);
    VORLO_TRY_VOID(sys.remove_file(Layout::pf_anchor_file()));
    VORLO_TRY_VOID(pf::release_reference(sys, layout));
    sys.step("PF anchor flushed and removed (protection off)");
    return {};
}

}  // namespace fence
}  // namespace vorlo
