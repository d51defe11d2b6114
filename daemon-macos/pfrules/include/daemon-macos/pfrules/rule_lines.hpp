#pragma once
// Reductions of a pf rules text and of pf's listing of rules, so that two
// anchor texts, or two listings, can be compared. Pure.
#include <string>
#include <string_view>

namespace vorlo::pf {

// The rule lines of a rules text: lines that neither start with "#" nor are
// blank, kept as they stand, each followed by "\n".
std::string rule_lines(std::string_view rules);

// Every line, each followed by "\n", with the port list of a
// "port { … } group" rule written as "port { * }".
std::string masked_rule_lines(std::string_view rules);

// pfctl's listing of rules with the blocked-port lists masked, the listing's
// counterpart of masked_rule_lines: in every "block" rule "from any to any
// port …" the port is written "*", and a line equal to the one before it
// goes (one list item per line, so a list of any length masks alike).
std::string masked_listed_rules(std::string_view listed);

}  // namespace vorlo::pf
