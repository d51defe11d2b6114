#pragma once
// The text of the pf anchor that confines the install group, rendered from
// the fence's policy (the reductions that compare an anchor text with what
// pf lists are in pfrules/). Pure.
#include <string>
#include <string_view>

#include "daemon-macos/fence/policy.hpp"

namespace vorlo::pf {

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

// The whole anchor text for a policy that is on: comment lines and rules,
// each ended by "\n". Rules: 8 in the pass stage, 6 in the deny stage, 2
// more while a window is open, whose comment shows the end as the policy
// holds it. An off policy loads no anchor: its text is empty.
std::string render_anchor(const FencePolicy& policy);

// A port list ("A:B" ranges and single ports, separated by commas, blanks
// ignored) with the allowed ports cut out. Each piece gives its own runs,
// never merged with a neighbour's, joined with ", ". When nothing is left the
// list comes back as given. A piece whose bounds are not decimal numbers is
// kept as it stands.
std::string ports_minus_allowed(std::string_view list, const allow_local_ports::List& allowed);

}  // namespace vorlo::pf
