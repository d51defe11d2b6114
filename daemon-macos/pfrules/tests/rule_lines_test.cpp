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

TEST(RuleLines, ListedPortListsMasked) {
    const std::string tail = "pass out quick on lo0 inet proto tcp from any to 127.0.0.1 port = 47738 group = 701 flags S/SA keep state\n";
    const std::string three =
        "block drop out quick on lo0 inet proto tcp from any to any port 1080:1089 group = 701\n"
        "block drop out quick on lo0 inet proto tcp from any to any port = 8888 group = 701\n"
        "block drop out quick on lo0 inet proto udp from any to any port = domain-s group = 701\n" + tail;
    const std::string two =
        "block drop out quick on lo0 inet proto tcp from any to any port 1080:1089 group = 701\n"
        "block drop out quick on lo0 inet proto udp from any to any port = domain-s group = 701\n" + tail;
    const std::string masked = "block drop out quick on lo0 inet proto tcp from any to any port * group = 701\n"
                               "block drop out quick on lo0 inet proto udp from any to any port * group = 701\n" + tail;
    EXPECT_EQ(pf::masked_listed_rules(three), masked);
    EXPECT_EQ(pf::masked_listed_rules(two), masked);
    // The engine port is no blocked list: it stays.
    EXPECT_NE(pf::masked_listed_rules(two), pf::masked_listed_rules(two.substr(0, two.size() - tail.size()) +
                                                                   "pass out quick on lo0 inet proto tcp from any to "
                                                                   "127.0.0.1 port = 47739 group = 701 flags S/SA keep state\n"));
}

}  // namespace
