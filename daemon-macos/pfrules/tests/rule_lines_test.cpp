#include <string>

#include <gtest/gtest.h>

#include "daemon-macos/pfrules/rule_lines.hpp"

using namespace vorlo;

namespace {

TEST(RuleLines, Reductions) {
    struct Case {
        std::string in;
        std::string rules;
        std::string masked;
    } cases[] = {
        {"", "", ""},
        {"# c\n\n  \nrule\n", "rule\n", "# c\n\n  \nrule\n"},
        {"  # indented comment stays\r\nlast", "  # indented comment stays\nlast\n", "  # indented comment stays\nlast\n"},
        {"a port { 53, 853 } group 401\n", "a port { 53, 853 } group 401\n", "a port { * } group 401\n"},
        {"port { 1 } other\n", "port { 1 } other\n", "port { 1 } other\n"},  // no " } group" after it
        {" } group x port { 1\n", " } group x port { 1\n", " } group x port { 1\n"},  // wrong order
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pf::rule_lines(c.in), c.rules) << c.in;
        EXPECT_EQ(pf::masked_rule_lines(c.in), c.masked) << c.in;
    }
}

}  // namespace
