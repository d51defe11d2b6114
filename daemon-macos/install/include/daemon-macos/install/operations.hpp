#pragma once
// The three operations the daemon program's install, plan, uninstall and
// retire commands run: the whole protection put in place for one install id,
// taken off again, or older installs removed. Every change goes through Sys,
// so a plan only records steps and a fixture root takes the changes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "ipc/state.hpp"
#include "vorlo/version.hpp"

namespace vorlo {

class Sys;
class Layout;

// What the command line asks of an install; the id, the user and the mode
// come with the Layout and Sys.
struct InstallOptions {
    std::optional<std::filesystem::path> payload;  // folder with "wrap-manifest.json"; required
    std::optional<std::string> api_base;           // Claude Code's API base; the default when absent
    std::optional<std::uint16_t> port;             // engine port asked for
    // The user's allowed local ports, written where the fence reads them;
    // absent: the file stays as it is.
    std::optional<std::vector<std::uint16_t>> allow_local_ports;
    bool retire_v5 = false;  // remove the earlier product's installs instead of refusing
};

// What a successful install, uninstall or retire leaves for its report.
struct InstallOutcome {
    std::vector<std::string> warnings;        // in the order raised
    std::vector<UnfencedProcess> unfenced;    // Claude processes already running outside the fence
    std::optional<std::uint32_t> gid;         // the install group's
    std::optional<std::uint16_t> port;        // the engine port
    bool operator==(const InstallOutcome&) const = default;
};

namespace install {

// The daemon version the receipt records.
inline constexpr std::string_view kVersion = product::kVersion;

// Tries up to 60 candidates from `asked` (inside 47000..47899 the search
// wraps to 47000; elsewhere it counts up, staying at 65535) and gives the
// first free one. A candidate among the loopback ports the anchor blocks
// counts as taken: the group could never reach an engine there. "PORT_INVALID"
// (the port in decimal) when `asked` is below 1024 or blocked;
// "FORWARDER_PORT_UNAVAILABLE" when no candidate is free. A moved port adds
// "FORWARDER_PORT_MOVED" to `warnings` and records a step naming both ports.
Result<std::uint16_t, Fail> choose_port(Sys& sys, std::uint16_t asked, std::vector<std::string>& warnings);

// Whether a port lies in the anchor's blocked loopback proxy or DNS ports.
bool port_blocked(std::uint16_t port);

// Installs everything for the layout's id, in a fixed order; the first
// failure ends it. Where no install was there before, what it had put in
// place is taken off again (the uninstall's removal, a state folder that was
// there before kept) and a step says so, or says what is left; over an
// earlier install what was done stays and a step says that. The receipt is
// written only after all that comes before it succeeded. `now` (Unix
// seconds) dates the Claude processes found running outside the fence.
Result<InstallOutcome, Fail> install(Sys& sys, const Layout& layout, const InstallOptions& options,
                                     std::uint64_t now);

// Takes the install off the machine and puts back what it changed. With
// `in_daemon` the running daemon removes its own job files last but one and
// leaves the job loaded (it unloads itself afterwards); otherwise the job is
// booted out first, and an engine a killed daemon left running (from
// `engine_program`) is stopped. Done only when what it removes is checked
// gone, the receipt last: "UNINSTALL_INCOMPLETE" ("left: ...") otherwise,
// with the receipt kept. Also completes where an install or an earlier
// uninstall stopped half-way. The outcome holds the port and, when known,
// the gid.
Result<InstallOutcome, Fail> uninstall_with(Sys& sys, const Layout& layout, bool in_daemon,
                                            std::optional<std::filesystem::path> engine_program = std::nullopt);

// Removes the earlier product's installs and/or this product's other install
// ids, each followed by the warning "V5_RETIRED:{device}" or
// "VASTEL_ID_RETIRED:{id}"; the first failed removal ends it.
Result<InstallOutcome, Fail> retire(Sys& sys, const Layout& layout, bool retire_v5, bool retire_others);

}  // namespace install
}  // namespace vorlo
