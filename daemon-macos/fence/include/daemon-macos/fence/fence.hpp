#pragma once
// The fence as a state: off, deny stage or pass stage, each with or without a
// temporary direct-access window. "fence.json" holds what the user and the
// daemon want; apply_fence stores it first and then makes pf match it.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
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

// Stores the state, then puts pf into it: on, the anchor for the stage is
// written, hooked into "/etc/pf.conf" and loaded (with the receipt's gid and
// port); off, the anchor is flushed and its file removed, while the
// pf.conf block stays for the uninstall to remove. A failure after the store
// leaves "fence.json" already holding the new state.
Result<void, Fail> apply_fence(Sys& sys, const Layout& layout, const Receipt& receipt, const FenceState& state);

}  // namespace fence
}  // namespace vorlo
