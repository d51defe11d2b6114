#pragma once
// The fence as a state: off, deny stage or pass stage, each with or without a
// temporary direct-access window. "fence.json" holds what the user and the
// daemon want; with the receipt's group and port and the allowed local ports
// it makes the policy pf is to hold, which apply_policy puts in place.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "daemon-macos/fence/policy.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

class Layout;
struct Receipt;

struct FenceState {
    bool enabled = true;      // protection on: the anchor is loaded
    bool engine_pass = true;  // pass stage; false is the deny stage
    std::optional<std::int64_t> temp_allow_until;  // end of an open window (Unix seconds)
    std::optional<std::int64_t> session_until;     // end of the protection session; never shapes the rules

    // The four keys with their values, absent times as null.
    nlohmann::json to_value() const;
    bool operator==(const FenceState&) const = default;
};

namespace fence {

// The stored state, or the default one (on, pass stage, no window, no end)
// when "fence.json" is missing, unreadable or not exactly one object with
// boolean "enabled" and "engine_pass" and optional integer (or null) times;
// a key named twice counts as damage. Other keys are ignored.
FenceState read_fence(const Sys& sys, const Layout& layout);

// Writes "fence.json" (0600, root:wheel) in the state folder, made sure to
// exist (0700, root:wheel); pretty-printed, keys in field order.
Result<void, Fail> write_fence(Sys& sys, const Layout& layout, const FenceState& state);

// The policy for the receipt's group and port, the state's stage and window
// and the given list; the window's end is put in local time here, from the
// time zone as it is now.
FencePolicy policy_of(const Receipt& receipt, const FenceState& state, allow_local_ports::List ports);
// The same with the list as the state folder holds it.
FencePolicy read_policy(const Sys& sys, const Layout& layout, const Receipt& receipt, const FenceState& state);

// Puts pf into the policy. On: the anchor written, hooked into
// "/etc/pf.conf" and loaded with a fresh enable reference; the first failure
// stops it and nothing is rolled back. Off: reset_policy, its failures in
// one (the first one's code, every text). The pf.conf block stays in both
// for the uninstall to remove.
Result<void, Fail> apply_policy(Sys& sys, const Layout& layout, const FencePolicy& policy);

// Takes the fence down: the anchor flushed, its file removed, our pf
// references given back. Each step is tried whatever the others did, and
// each can be repeated; every failure, in step order (none: done).
std::vector<Fail> reset_policy(Sys& sys, const Layout& layout);

// Stores the state, then apply_policy of its policy (the list read from the
// state folder). A failure after the store leaves "fence.json" already
// holding the new state.
Result<void, Fail> apply_fence(Sys& sys, const Layout& layout, const Receipt& receipt, const FenceState& state);

}  // namespace fence
}  // namespace vorlo
