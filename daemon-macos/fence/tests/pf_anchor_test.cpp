#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/pfrules/rule_lines.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

std::string data(const std::string& name) { return slurp(fs::path(VORLO_TEST_DATA_DIR) / name); }

const std::vector<std::uint16_t> kExampleAllowed = {7890, 8888};

class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

size_t rule_count(const std::string& text) { return text::lines(pf::rule_lines(text)).size(); }

}  // namespace

TEST(AnchorText, WorkedExampleDenyStage) {
    const std::string text = pf::anchor_text_with(401, 47738, kExampleAllowed, AnchorStage{std::nullopt, false});
    EXPECT_EQ(text, data("anchor_deny.txt"));
    EXPECT_EQ(pf::rule_lines(text).find("47738"), std::string::npos);  // no rule names the engine port
}

TEST(AnchorText, PassStageWithWindowInLocalTime) {
    ScopedTz tz("CST-8");
    const std::string text = pf::anchor_text_with(401, 47738, kExampleAllowed, AnchorStage{1767225600, true});
    EXPECT_EQ(text, data("anchor_pass_window.txt"));
}

TEST(AnchorText, RuleCountsPerStage) {
    struct Case {
        AnchorStage stage;
        size_t rules;
    } cases[] = {
        {{std::nullopt, true}, 8},
        {{std::nullopt, false}, 6},
        {{100, true}, 10},
        {{100, false}, 8},
    };
    for (const auto& c : cases) {
        const std::string text = pf::anchor_text_with(7, 47000, {}, c.stage);
        EXPECT_EQ(rule_count(text), c.rules) << c.stage.engine_pass << " " << c.stage.temp_allow_until.has_value();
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

TEST(PortsMinusWhitelist, Cases) {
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
        {"spacing comes out normalised", " 53 ,853,,5353 ", {1}, "53, 853, 5353"},
        {"nothing left gives the list back", " 8118 , 8888", {8888, 8118}, " 8118 , 8888"},
        {"unreadable piece kept", "80x, 81", {81}, "80x"},
        {"duplicates in the allowed list", "1080:1082", {1081, 1081}, "1080, 1082"},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::ports_minus_whitelist(c.list, c.allowed), c.want) << c.name;
}

TEST(Whitelist, Parse) {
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
    for (const auto& c : cases) EXPECT_EQ(pf::parse_whitelist(c.text), c.want) << c.name;
}

TEST(Whitelist, ReadFromStateFolder) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    auto layout = Layout::create("main", "/Users/alice");
    ASSERT_TRUE(layout.ok());
    const fs::path file = t / "Library/Application Support/Brenmoor/main/allow-local-ports";

    EXPECT_TRUE(pf::read_whitelist(s, *layout).empty());  // absent
    spit(file, "7890\n8888\n");
    EXPECT_EQ(pf::read_whitelist(s, *layout), (std::vector<std::uint16_t>{7890, 8888}));
    spit(file, "7890\n\xff\n");  // not UTF-8: unreadable as text
    EXPECT_TRUE(pf::read_whitelist(s, *layout).empty());
    fs::remove(file);
    fs::create_directories(file);  // a folder of that name
    EXPECT_TRUE(pf::read_whitelist(s, *layout).empty());
}

TEST(RuleLines, OfTheWorkedExample) {
    const std::string text = data("anchor_deny.txt");
    const auto lines = text::lines(text);
    std::string want;
    for (size_t i : {3, 4, 6, 7, 8, 9}) want += std::string(lines[i]) + "\n";
    EXPECT_EQ(pf::rule_lines(text), want);

    std::string masked;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 3) masked += "block out quick on lo0 inet proto { tcp, udp } from any to any port { * } group 401\n";
        else if (i == 4) masked += "block out quick on lo0 inet6 proto { tcp, udp } from any to any port { * } group 401\n";
        else masked += std::string(lines[i]) + "\n";
    }
    EXPECT_EQ(pf::masked_rule_lines(text), masked);
}
