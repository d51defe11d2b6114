#pragma once
// Is this machine protected, and is everything the install placed still as
// it was placed: the isolation state of the fence, the state of the
// application side, and the status report that ends in a verdict. Nothing
// here changes the system or fails; every unreadable input becomes a state,
// a code or a false piece of evidence.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/state.hpp"

namespace vorlo {

class Sys;
class Layout;
struct Receipt;

struct StatusReport {
    std::string status;  // "PASS", "PARTIAL", "FAIL" or "NOT_INSTALLED"
    std::string id;
    std::optional<std::uint16_t> port;  // the receipt's
    std::string group;                  // derived from the id, not the receipt's copy
    std::optional<std::uint32_t> gid;   // the receipt's, else what the group resolves to now
    std::string isolation;
    std::string app_protection;
    Evidence evidence;
    std::vector<UnfencedProcess> unfenced;
    std::optional<nlohmann::json> engine;  // the engine status file as the daemon last wrote it
    std::vector<std::string> v5_residue;
    std::vector<std::string> warnings;  // in the order found
    std::vector<std::string> errors;    // sorted, each once

    // Every member, absent values as null: the compact text in field order,
    // and the generic value (keys sorted when written).
    std::string to_text() const;
    nlohmann::json to_value() const;
};

// The state of the firewall fence and the issue codes found on the way.
struct IsolationState {
    std::string state;  // "DISABLED", "NOT_INSTALLED", "RULES_NOT_ACTIVE" or "ACTIVE"
    std::vector<std::string> issues;
    bool operator==(const IsolationState&) const = default;
};

namespace status {

inline constexpr const char* kEngineStatusFile = "engine-status.json";

// Off, no anchor file, an anchor that differs from the expected one beyond
// its port lists ("ANCHOR_FILE_CHANGED"), no pf.conf block
// ("PF_CONF_BLOCK_MISSING"), and then whether pf holds our rules, is on and
// references the anchor. ACTIVE only without issues.
IsolationState isolation_state(Sys& sys, const Layout& layout, const Receipt& receipt);

// "NOT_INSTALLED" without the job's property list, "NOT_RUNNING" when the
// job is not loaded, "PENDING_MARK" at the first signed Claude executable
// not marked into `gid` with the setgid bit, else "ACTIVE".
std::string app_protection_state(Sys& sys, const Layout& layout, std::uint32_t gid);

// The report; the verifying form also checks the wrap tools, the managed
// settings fragment (against the API base recorded at install), the job's
// property list and the Desktop policy. `now` (seconds since the Unix epoch)
// dates the unfenced processes.
StatusReport report(Sys& sys, const Layout& layout, bool verify, std::uint64_t now);

}  // namespace status
}  // namespace vorlo
