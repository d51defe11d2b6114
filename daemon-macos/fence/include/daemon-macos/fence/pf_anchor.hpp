#pragma once
// The text of the pf anchor that confines the install group and the user's
// list of allowed local ports (the reductions that compare an anchor text with
// what pf lists are in pfrules/). Everything here but read_whitelist and write_whitelist is pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.hpp"
#include "base/result.hpp"

namespace vorlo {

class Sys;
class Layout;

// The two inputs that choose the anchor's stage.
struct AnchorStage {
    // Set while a temporary direct-access window is open: its end, in
    // seconds since the Unix epoch.
    std::optional<std::int64_t> temp_allow_until;
    // Pass stage: the engine answered its health probe and its port is
    // passed. False is the deny stage.
    bool engine_pass = false;

    bool operator==(const AnchorStage&) const = default;
};

namespace pf {

// The anchor's name, also its file's name under "/etc/pf.anchors".
inline constexpr std::string_view kAnchor = "com.brenmoor";

// Loopback ports of local proxy programs, then those of local DNS, DoT and
// mDNS. They are no exit, so the group is refused them before anything else
// (and the install never picks one as the engine port). "A:B" is pf's
// inclusive range.
inline constexpr std::string_view kLocalProxyPorts =
    "1080:1089, 2080:2089, 3128, 6152:6153, 7890:7899, 8118, 8888, 9050, 9150, 10808:10809, "
    "20170:20172, 40000";
inline constexpr std::string_view kLocalDnsPorts = "53, 853, 5353";
// Both lists joined with ", ", the proxy ports first.
const std::string& blocked_local_ports();

// The user's allowed local ports, one per line, in the install's state folder.
inline constexpr std::string_view kWhitelistFile = "allow-local-ports";

// The whole anchor text: comment lines and rules, each ended by "\n". Rules:
// 8 in the pass stage, 6 in the deny stage, 2 more while a window is open.
// The window's comment shows its end in local time.
std::string anchor_text_with(std::uint32_t gid, std::uint16_t port, const std::vector<std::uint16_t>& allowed,
                             const AnchorStage& stage);

// A port list ("A:B" ranges and single ports, separated by commas, blanks
// ignored) with the allowed ports cut out. Each piece gives its own runs,
// never merged with a neighbour's, joined with ", ". When nothing is left the
// list comes back as given. A piece whose bounds are not decimal numbers is
// kept as it stands.
std::string ports_minus_whitelist(std::string_view list, const std::vector<std::uint16_t>& allowed);

// The allowed ports from the install's "allow-local-ports"; empty when the
// file is missing, not a regular file or unreadable.
std::vector<std::uint16_t> read_whitelist(const Sys& sys, const Layout& layout);

// Writes the allowed ports (sorted, one per line, root-owned, 0644) where
// read_whitelist finds them; an empty list leaves an empty file. Ports below
// 1024 are never written: the rules cannot hold them.
Result<void, Fail> write_whitelist(Sys& sys, const Layout& layout, std::vector<std::uint16_t> ports);

// Ports separated by commas (blanks ignored) as parse_whitelist reads lines:
// 1024 to 65535, others skipped, sorted, without duplicates.
std::vector<std::uint16_t> parse_port_list(std::string_view text);

// One port from 1024 to 65535 per line (spaces, tabs and carriage returns
// ignored, up to five digits, leading zeros allowed); other lines are
// skipped. Sorted ascending, without duplicates.
std::vector<std::uint16_t> parse_whitelist(std::string_view text);

}  // namespace pf
}  // namespace vorlo
