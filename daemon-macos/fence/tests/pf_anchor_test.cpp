/*
 * Checks the anchor text and the port lists that go into it, from the allow-list file to the rules
 * as pfctl would list them. Whole texts are compared with stored examples; the table of policies
 * goes further and runs each text through the fixture's pfctl printer, then counts and searches
 * the listed rules. Several expected counts rest on the blocked list having 15 items, which one
 * test spells out in full. The last tests cover reading the allowed ports and filtering or masking
 * rule lines.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/fence/local_ports.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/pfrules/pf_print.hpp"
#include "daemon-macos/pfrules/rule_lines.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "policy_test_util.hpp"
#include "receipt_test_util.hpp"
#include "sys_test_util.hpp"
#include "testing/scoped_env.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;
using Stage = FencePolicy::Stage;

namespace {

std::string data(const std::string& name) { return slurp(fs::path(VORLO_TEST_DATA_DIR) / name); }

// 7890 is the first port of 7890:7899 and 8888 an item of its own, so cutting both shortens one
// item and removes another: 15 items become 14.
const std::vector<std::uint16_t> kExampleAllowed = {7890, 8888};
// 1767225600 is midnight UTC on 1 January 2026, which is 08:00 at an offset of +08:00.
const FencePolicy::Window kNewYear{1767225600, "2026-01-01T08:00:00+08:00"};

size_t rule_count(const std::string& text) { return text::lines(pf::rule_lines(text)).size(); }

// Whether a block rule as pfctl lists it ("… port = 8118 group …", "… port
// 7890:7899 group …") covers the port.
bool blocked_in(const std::string& listed, std::uint16_t port) {
    for (std::string_view line : text::lines(listed)) {
        // The final refusals list as "block return" and name no port, so only the port blocks are
        // looked at.
        if (!line.starts_with("block drop")) continue;
        const auto at = line.find(" port ");
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + 6);
        if (rest.starts_with("= ")) {
            rest.remove_prefix(2);
            // The port is compared as a whole word, so 80 does not match a rule for 8080.
            if (rest.substr(0, rest.find(' ')) == std::to_string(port)) return true;
            continue;
        }
        rest = rest.substr(0, rest.find(' '));
        const auto colon = rest.find(':');
        const auto lo = text::parse_unsigned(rest.substr(0, colon));
        // Without a colon, npos + 1 wraps to 0 and hi is read from the same text as lo, so a bare
        // number counts as a range of one port.
        const auto hi = text::parse_unsigned(rest.substr(colon + 1));
        if (lo && hi && *lo <= port && port <= *hi) return true;
    }
    return false;
}

}  // namespace

TEST(AnchorText, WorkedExampleDenyStage) {
    const std::string text = pf::render_anchor(make_policy(401, 47738, Stage::Deny, kExampleAllowed));
    EXPECT_EQ(text, data("anchor_deny.txt"));
    // The port still stands in the text, but only in comment lines, which rule_lines leaves out.
    EXPECT_EQ(pf::rule_lines(text).find("47738"), std::string::npos);  // no rule names the engine port
}

TEST(AnchorText, PassStageWithWindowAsThePolicyHoldsIt) {
    EXPECT_EQ(pf::render_anchor(make_policy(401, 47738, Stage::Pass, kExampleAllowed, kNewYear)),
              data("anchor_pass_window.txt"));
    // The policy reads the zone once, when it is made; the renderer never.
    FenceState state;
    // The other fields keep their defaults, protection on and engine port passed, which is why the
    // policy made below is in the Pass stage.
    state.temp_allow_until = kNewYear.until;
    const Receipt receipt = main_receipt(401, "NOT_INSTALLED");
    // POSIX turns the sign round: CST-8 means eight hours east of Greenwich, so the policy's local
    // time ends in +08:00.
    ScopedEnv tz("TZ", "CST-8");
    const FencePolicy made = fence::policy_of(receipt, state, allow_local_ports::List::of(kExampleAllowed));
    EXPECT_EQ(made, make_policy(401, 47738, Stage::Pass, kExampleAllowed, kNewYear));
    // The zone changes between making the policy and rendering it. A renderer that formatted the
    // time itself would now print midnight UTC and miss the stored text.
    ScopedEnv utc("TZ", "UTC0");
    EXPECT_EQ(pf::render_anchor(made), data("anchor_pass_window.txt"));
}

TEST(AnchorText, OffHoldsNoAnchor) {
    // Off wins over everything else in the policy: the window and the allowed ports leave no
    // trace, not even a comment.
    EXPECT_EQ(pf::render_anchor(make_policy(401, 47738, Stage::Off, kExampleAllowed, kNewYear)), "");
}

// Every policy renders a text the fixture's pfctl printer takes, and what it
// lists is what the policy means: the blocked list less the allowed ports,
// the engine port passed only in the pass stage, the window's two rules.
TEST(AnchorText, EveryPolicyAsPfctlListsIt) {
    // 100 seconds after the epoch is 00:01:40. That it lies long in the past does not matter, as
    // the renderer does not compare it with a clock.
    const FencePolicy::Window soon{100, "1970-01-01T00:01:40Z"};
    struct Case {
        const char* name;
        FencePolicy policy;
        // Cutting the end of a range keeps the count and cutting a whole item lowers it, but
        // cutting inside a range raises it: 7895 leaves 7890:7894 and 7896:7899, so 15 becomes 16.
        // With every proxy port cut, 53, 853 and 5353 remain.
        size_t items;  // of the blocked list once the allowed ports are cut out
    } cases[] = {
        {"deny", make_policy(7, 47000, Stage::Deny), 15},
        {"pass", make_policy(7, 47000, Stage::Pass), 15},
        {"deny with a window", make_policy(7, 47000, Stage::Deny, {}, soon), 15},
        {"pass with a window", make_policy(7, 47000, Stage::Pass, {}, soon), 15},
        {"a single port and a range's first", make_policy(401, 47738, Stage::Pass, kExampleAllowed), 14},
        {"a range split", make_policy(401, 47738, Stage::Deny, {7895}), 16},
        {"a whole piece", make_policy(401, 47738, Stage::Pass, {6152, 6153}, soon), 14},
        {"ports outside the list", make_policy(401, 47738, Stage::Deny, {2000, 9000, 65535}), 15},
        {"every proxy port",
         make_policy(9, 1024, Stage::Pass,
                     {1080, 1081, 1082, 1083, 1084, 1085, 1086, 1087, 1088, 1089, 2080, 2081, 2082, 2083, 2084, 2085, 2086,
                      2087, 2088, 2089, 3128, 6152, 6153, 7890, 7891, 7892, 7893, 7894, 7895, 7896, 7897, 7898, 7899,
                      8118, 8888, 9050, 9150, 10808, 10809, 20170, 20171, 20172, 40000}),
         3},
    };
    for (const auto& c : cases) {
        const std::string text = pf::render_anchor(c.policy);
        const auto listed = pf::print_rules(text, {});
        ASSERT_TRUE(listed) << c.name;
        const bool pass = c.policy.stage == Stage::Pass;
        // In order: the engine port in the pass stage, the loopback passes, the window and the
        // final refusals, with one rule per family for each.
        const size_t stage_rules = (pass ? 2 : 0) + 2 + (c.policy.window ? 2 : 0) + 2;
        // In the text the whole port list sits in braces, so the blocks are 2 rules however long
        // it is; only the listing spreads them out. Pass with a window has 2 + 8 = 10 rules here
        // and 15 * 4 + 8 = 68 there.
        EXPECT_EQ(rule_count(text), 2 + stage_rules) << c.name;
        // Two protocols and two families for each item of the list.
        EXPECT_EQ(text::lines(*listed).size(), c.items * 4 + stage_rules) << c.name << "\n" << *listed;
        for (auto port : c.policy.allow_local_ports.ports()) EXPECT_FALSE(blocked_in(*listed, port)) << c.name << port;
        for (std::uint16_t dns : {53, 853, 5353}) EXPECT_TRUE(blocked_in(*listed, dns)) << c.name;
        const std::string g = std::to_string(c.policy.gid), p = std::to_string(c.policy.engine_port);
        // pfctl writes a single port as "port = N" and adds flags S/SA to a stateful TCP rule, so
        // the search uses the listed form and not the rendered one.
        EXPECT_EQ(listed->find("to 127.0.0.1 port = " + p + " group = " + g + " flags S/SA keep state\n") !=
                      std::string::npos,
                  pass)
            << c.name;
        EXPECT_EQ(listed->find("pass out quick inet6 all group = " + g + " no state\n") != std::string::npos,
                  c.policy.window.has_value())
            << c.name;
        // The refusals must come last: as quick rules, they would shut out any pass placed after
        // them.
        EXPECT_TRUE(listed->ends_with("block return out quick inet all group = " + g +
                                      "\nblock return out quick inet6 all group = " + g + "\n"))
            << c.name;
        // Every line ends with a newline and none is empty.
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find("\n\n"), std::string::npos);
    }
}

TEST(AnchorText, BlockedListsAreTheProxyThenTheDnsPorts) {
    EXPECT_EQ(pf::blocked_local_ports(),
              "1080:1089, 2080:2089, 3128, 6152:6153, 7890:7899, 8118, 8888, 9050, 9150, 10808:10809, "
              "20170:20172, 40000, 53, 853, 5353");
}

TEST(PortsMinusAllowed, Cases) {
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::uint16_t> allowed;
        std::string want;
    } cases[] = {
        {"7890 and 8888", pf::blocked_local_ports(), {8888, 7890},
         "1080:1089, 2080:2089, 3128, 6152:6153, 7891:7899, 8118, 9050, 9150, 10808:10809, 20170:20172, 40000, 53, "
         "853, 5353"},
        {"7895 splits its range", pf::blocked_local_ports(), {7895},
         "1080:1089, 2080:2089, 3128, 6152:6153, 7890:7894, 7896:7899, 8118, 8888, 9050, 9150, 10808:10809, "
         "20170:20172, 40000, 53, 853, 5353"},
        {"none", pf::blocked_local_ports(), {}, pf::blocked_local_ports()},
        {"a whole piece allowed", "6152:6153, 8118", {6152, 6153}, "8118"},
        {"range ends", "1080:1083", {1080, 1083}, "1081:1082"},
        {"two-port remainder", "1080:1082", {1081}, "1080, 1082"},
        {"adjacent pieces stay apart", "1080:1081,1082", {}, "1080:1081, 1082"},
        {"spacing comes out normalised", " 53 ,853,,5353 ", {1024}, "53, 853, 5353"},
        {"nothing left gives the list back", " 8118 , 8888", {8888, 8118}, " 8118 , 8888"},
        {"unreadable piece kept", "80x, 1081", {1081}, "80x"},
        {"duplicates in the allowed list", "1080:1082", {1081, 1081}, "1080, 1082"},
    };
    // List::of is given ports out of order and twice, as in {8888, 7890} and {1081, 1081}; the
    // walk in ports_minus_allowed needs them ascending and unique.
    for (const auto& c : cases)
        EXPECT_EQ(pf::ports_minus_allowed(c.list, allow_local_ports::List::of(c.allowed)), c.want) << c.name;
}

// Each line stands alone, and a bad one is dropped without spoiling the rest. Blanks go before the
// digits are judged, so "20 00" is 2000, while "2002 2003" becomes eight digits and is refused.
// The limit of five digits counts leading zeros: 08080 passes, 001024 does not.
TEST(AllowLocalPortsFile, Parse) {
    using V = std::vector<std::uint16_t>;
    struct Case {
        const char* name;
        std::string text;
        V want;
    } cases[] = {
        {"six lines", "7890\n 8888 \n80\nabc\n7890\n65536\n", {7890, 8888}},
        {"leading zeros", "08080\n", {8080}},
        {"crlf and tabs", "\t9000\r\n1024\r\n", {1024, 9000}},
        {"line breaks only", "\r\n", {}},
        {"bounds", "1023\n1024\n65535\n65536\n", {1024, 65535}},
        {"more than five digits", "001024\n", {}},
        {"sign, comment, two numbers", "+2000\n2001 # mine\n2002 2003\n-2004\n", {}},
        {"blanks inside a number are dropped", "20 00\n", {2000}},
        {"no final newline", "3000", {3000}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(allow_local_ports::parse(c.text).ports(), c.want) << c.name;
    // The command line's form.
    EXPECT_EQ(allow_local_ports::parse_list(" 8888, 7890,80,,7890").ports(), (V{7890, 8888}));
}

// Whatever keeps the file from being read as text gives an empty list, so nothing is cut and the
// full blocked list applies.
TEST(AllowLocalPortsFile, ReadFromStateFolder) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    auto layout = Layout::create("main", "/Users/alice");
    ASSERT_TRUE(layout.ok());
    const fs::path file = t / "Library/Application Support/Brenmoor/main/allow-local-ports";

    EXPECT_TRUE(allow_local_ports::read(s, *layout).empty());  // absent
    spit(file, "7890\n8888\n");
    EXPECT_EQ(allow_local_ports::read(s, *layout).ports(), (std::vector<std::uint16_t>{7890, 8888}));
    // One bad byte discards the whole file, the valid 7890 before it included.
    spit(file, "7890\n\xff\n");  // not UTF-8: unreadable as text
    EXPECT_TRUE(allow_local_ports::read(s, *layout).empty());
    fs::remove(file);
    fs::create_directories(file);  // a folder of that name
    EXPECT_TRUE(allow_local_ports::read(s, *layout).empty());
}

TEST(RuleLines, OfTheWorkedExample) {
    const std::string text = data("anchor_deny.txt");
    const auto lines = text::lines(text);
    std::string want;
    for (size_t i : {3, 4, 6, 7, 8, 9}) want += std::string(lines[i]) + "\n";
    EXPECT_EQ(pf::rule_lines(text), want);

    // Masking changes only the port lists in braces and, unlike rule_lines, keeps the comments.
    // Two texts that differ just in their allowed ports therefore come out equal.
    std::string masked;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 3) masked += "block out quick on lo0 inet proto { tcp, udp } from any to any port { * } group 401\n";
        else if (i == 4) masked += "block out quick on lo0 inet6 proto { tcp, udp } from any to any port { * } group 401\n";
        else masked += std::string(lines[i]) + "\n";
    }
    EXPECT_EQ(pf::masked_rule_lines(text), masked);
}
