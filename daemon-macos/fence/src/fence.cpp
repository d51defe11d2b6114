/*
 * Keeps the wanted fence state on disk and brings pf in line with it. apply_fence stores the state
 * first, then reads the allowed ports, builds a policy from both with the receipt, and hands it to
 * apply_policy, which either loads the anchor or takes it down through reset_policy. Nothing is
 * cached between calls: what has to last goes through Sys. A state that cannot be read falls back
 * to the default, which has protection on.
 */
#include "daemon-macos/fence/fence.hpp"

#include <limits>

#include "daemon-macos/fence/local_ports.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "exit/date.hpp"
#include "ipc/strict_json.hpp"

namespace vorlo {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The JSON type decides the key order: ordered_json keeps the order of the assignments below for
// the file, while plain json sorts keys by name.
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
    // Unsigned values come first because the library's is_number_integer accepts them too. Without
    // the limit, 9223372036854775808 would turn into a negative time.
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

// Both flags must be there, so {"enabled": false} alone is rejected and read_fence answers with
// protection on. A failure drops the fields already filled in; no half-read state gets out.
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

FencePolicy policy_of(const Receipt& receipt, const FenceState& state, allow_local_ports::List ports) {
    FencePolicy p;
    p.gid = receipt.gid;
    p.engine_port = receipt.port;
    p.allow_local_ports = std::move(ports);
    // Off wins over engine_pass, which only picks between the two stages of a fence that is on.
    p.stage = !state.enabled ? FencePolicy::Stage::Off
              : state.engine_pass ? FencePolicy::Stage::Pass
                                  : FencePolicy::Stage::Deny;
    // The window is taken over whenever an end is set, without asking the clock whether it has
    // passed.
    if (state.temp_allow_until)
        p.window = FencePolicy::Window{*state.temp_allow_until, date::rfc3339_local(*state.temp_allow_until)};
    return p;
}

FencePolicy read_policy(const Sys& sys, const Layout& layout, const Receipt& receipt, const FenceState& state) {
    return policy_of(receipt, state, allow_local_ports::read(sys, layout));
}

Result<void, Fail> apply_policy(Sys& sys, const Layout& layout, const FencePolicy& policy) {
    if (policy.stage != FencePolicy::Stage::Off) {
        // The order matters: load_anchor loads the file that write_anchor has just put in place,
        // so a failed write must stop here.
        VORLO_TRY_VOID(pf::write_anchor(sys, policy));
        VORLO_TRY_VOID(pf::add_pf_conf_block(sys, layout));
        return pf::load_anchor(sys, layout);
    }
    const std::vector<Fail> failed = reset_policy(sys, layout);
    if (failed.empty()) return {};
    // With two failures, the result carries the first one's code and a text of the form "first;
    // second".
    Fail all = failed.front();
    for (std::size_t i = 1; i < failed.size(); ++i) all.text += "; " + failed[i].display();
    return unexpected(std::move(all));
}

// Rules go before the references, since giving those back may turn pf off. A failed file removal
// is recorded and does not keep the references from being released.
std::vector<Fail> reset_policy(Sys& sys, const Layout& layout) {
    std::vector<Fail> failed;
    pf::flush_anchor(sys, pf::kAnchor);
    if (auto removed = sys.remove_file(Layout::pf_anchor_file()); !removed) failed.push_back(removed.error());
    if (auto released = pf::release_reference(sys, layout); !released) failed.push_back(released.error());
    if (failed.empty()) sys.step("PF anchor flushed and removed (protection off)");
    return failed;
}

Result<void, Fail> apply_fence(Sys& sys, const Layout& layout, const Receipt& receipt, const FenceState& state) {
    // If the store fails, pf is not touched and keeps what it held.
    VORLO_TRY_VOID(write_fence(sys, layout, state));
    // Each step of a reset can be repeated, and the state on disk already
    // says off: a daemon killed half-way takes the rest down when it starts
    // again.
    return apply_policy(sys, layout, read_policy(sys, layout, receipt, state));
}

}  // namespace fence
}  // namespace vorlo
