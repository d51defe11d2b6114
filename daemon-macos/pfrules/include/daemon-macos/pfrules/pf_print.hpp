#pragma once
// A stand-in for pfctl's rule printer, for fixture mode: pf lists what it
// loaded (`pfctl -sr`, `pfctl -nvf FILE`) not as the file's lines but one
// rule per expanded combination, in its own spelling, so that the tests meet
// what a Mac answers. It knows the part of pf.conf(5)'s filter grammar that
// the anchor uses and refuses anything else, as pfctl refuses what it cannot
// parse. Pure.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorlo::pf {

// services(5): the first name given to a port for a protocol ("tcp", "udp").
using ServiceNames = std::map<std::pair<std::string, std::uint16_t>, std::string>;
ServiceNames parse_services(std::string_view text);

// The rules of a pf.conf text as pfctl prints them, each line ended by "\n";
// nothing when pfctl would refuse the text.
//   - lists ("{ tcp, udp }", "port { 53, 853 }") expand into one rule per
//     element, protocols outermost, then source, destination and group;
//   - a plain "block" is "block drop"; "from any to any" without ports is
//     "all"; a group is "group = N";
//   - a single port is "port = N", or its service name for the rule's
//     protocol; a range A:B stays "port A:B";
//   - a pass rule keeps state unless "no state" is given, and a stateful one
//     on TCP (or on any protocol) carries pf's default "flags S/SA".
std::optional<std::string> print_rules(std::string_view text, const ServiceNames& services);

}  // namespace vorlo::pf
