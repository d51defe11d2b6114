#include <gtest/gtest.h>

#include "base/text.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/pfrules/rule_lines.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

std::string store(const TempDir& t, const std::string& key) { return slurp(t / (".vastel-fixture/" + key)); }
bool in_store(const TempDir& t, const std::string& key) { return fs::exists(t / (".vastel-fixture/" + key)); }

}  // namespace

TEST(PfAnchorFile, WrittenPerStage) {
    struct Case {
        AnchorStage stage;
        const char* step;
    } cases[] = {
        {{std::nullopt, false}, "PF anchor com.brenmoor: group 401, engine port 47738 (inet + inet6), deny stage, engine port not passed"},
        {{std::nullopt, true}, "PF anchor com.brenmoor: group 401, engine port 47738 (inet + inet6), engine port passed"},
        {{1767225600, true}, "PF anchor com.brenmoor: group 401, engine port 47738 (inet + inet6), temporary allow window until 1767225600"},
        {{1767225600, false}, "PF anchor com.brenmoor: group 401, engine port 47738 (inet + inet6), temporary allow window until 1767225600"},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        const Layout layout = main_layout();
        spit(s.fs(layout.state_dir() / "allow-local-ports"), "7890\n8888\n");
        auto text = pf::write_anchor_with(s, layout, 401, 47738, c.stage);
        ASSERT_TRUE(text.ok()) << text.error().display();
        EXPECT_EQ(*text, pf::anchor_text_with(401, 47738, {7890, 8888}, c.stage));
        EXPECT_EQ(slurp(s.fs(kAnchorFile)), *text);
        EXPECT_EQ(mode_of(s.fs(kAnchorFile)), 0644u);
        EXPECT_EQ(vorlo::testing::ledger_owner(s.fs("/"), kAnchorFile), std::optional<std::string>("root:wheel"));
        EXPECT_EQ(s.take_steps(), std::vector<std::string>{c.step});
        if (!fs::exists("/sbin/pfctl")) {
            EXPECT_EQ(store(t, "pfctl-check.log"), "SKIPPED no /sbin/pfctl\n");
        }
    }
}

TEST(PfAnchorFile, WriteFailures) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    const Layout layout = main_layout();
    // A file where the anchors folder belongs.
    spit(t / "etc/pf.anchors", "");
    auto r = pf::write_anchor_with(s, layout, 401, 47738, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "PATH_UNSAFE_SYMLINK");

    // A link where the anchor file belongs is never written through.
    fs::remove(t / "etc/pf.anchors");
    fs::create_directories(t / "etc/pf.anchors");
    spit(t / "elsewhere", "kept");
    fs::create_symlink(t / "elsewhere", t / "etc/pf.anchors/com.brenmoor");
    r = pf::write_anchor_with(s, layout, 401, 47738, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Fail("PF_ANCHOR_WRITE_FAILED", kAnchorFile));
    EXPECT_EQ(slurp(t / "elsewhere"), "kept");
    EXPECT_TRUE(s.steps().empty());
}

TEST(PfLoad, FixtureLoadReadBackAndFlush) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    const Layout layout = main_layout();
    EXPECT_EQ(pf::live_rules(s), std::nullopt);
    EXPECT_FALSE(pf::pf_enabled(s));

    auto text = pf::write_anchor_with(s, layout, 401, 47738, AnchorStage{std::nullopt, true});
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(pf::apply_anchor(s).ok());
    EXPECT_EQ(store(t, "pf-loaded/com.brenmoor"), pf::rule_lines(*text));
    EXPECT_EQ(store(t, "pf-enabled"), "");
    EXPECT_EQ(pf::live_rules(s), pf::rule_lines(*text));
    EXPECT_TRUE(pf::live_matches_with(*pf::live_rules(s), 401, 47738, true));
    EXPECT_TRUE(pf::pf_enabled(s));
    EXPECT_TRUE(pf::anchor_referenced(s));
    spit(t / ".vastel-fixture/pf-main-missing-anchor", "");
    EXPECT_FALSE(pf::anchor_referenced(s));
    EXPECT_FALSE(in_store(t, "commands.log"));  // a fixture load runs nothing

    pf::flush_anchor(s, "com.brenmoor");
    EXPECT_FALSE(in_store(t, "pf-loaded/com.brenmoor"));
    EXPECT_EQ(pf::live_rules(s), std::nullopt);
    EXPECT_EQ(store(t, "commands.log"), "/sbin/pfctl -a com.brenmoor -F all\n");
}

TEST(PfLoad, FixtureFailures) {
    struct Case {
        const char* name;
        bool switch_on;
        bool anchor_file;
        Fail want;
    } cases[] = {
        {"apply fail switch", true, true, Fail("PF_RULES_NOT_ACTIVE", "fixture pf-apply-fail")},
        {"no anchor file", false, false, Fail("PF_RULES_NOT_ACTIVE", "No such file or directory (os error 2)")},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        if (c.switch_on) spit(t / ".vastel-fixture/pf-apply-fail", "");
        if (c.anchor_file) {
            ASSERT_TRUE(pf::write_anchor_with(s, main_layout(), 401, 47738, {}).ok());
        }
        auto r = pf::apply_anchor(s);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
        EXPECT_FALSE(in_store(t, "pf-loaded/com.brenmoor")) << c.name;
        EXPECT_FALSE(in_store(t, "pf-enabled")) << c.name;
    }
}

TEST(PfLoad, DryRunRecordsTheCommands) {
    Sys s = make_sys(std::nullopt, true);
    ASSERT_TRUE(pf::apply_anchor(s).ok());
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{"run /sbin/pfctl -a com.brenmoor -f /etc/pf.anchors/com.brenmoor",
                                                        "run /sbin/pfctl -E (when PF is disabled)"}));
    // Commands answer success with nothing on output in a plan.
    EXPECT_EQ(pf::live_rules(s), std::string());
    EXPECT_FALSE(pf::pf_enabled(s));
    EXPECT_FALSE(pf::anchor_referenced(s));
    pf::flush_anchor(s, "com.brenmoor");
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{"run /sbin/pfctl -a com.brenmoor -sr", "run /sbin/pfctl -s info",
                                                        "run /sbin/pfctl -sr", "run /sbin/pfctl -a com.brenmoor -F all"}));
}

TEST(PfLoad, DryRunAnchorWritePlansTheFile) {
    if (fs::exists("/etc/pf.anchors")) GTEST_SKIP() << "this machine has pf anchors";
    Sys s = make_sys(std::nullopt, true);
    auto text = pf::write_anchor_with(s, main_layout(), 701, 47738, AnchorStage{std::nullopt, true});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{
                                  "mkdir /etc/pf.anchors (0755 root:wheel)",
                                  "run /sbin/pfctl -nf - (parse check)",
                                  "write /etc/pf.anchors/com.brenmoor (0644 root:wheel)",
                                  "PF anchor com.brenmoor: group 701, engine port 47738 (inet + inet6), engine port passed",
                              }));
    EXPECT_FALSE(fs::exists("/etc/pf.anchors"));
}

TEST(PfLive, MatchesWith) {
    const std::string pass = pf::rule_lines(pf::anchor_text_with(401, 47738, {}, {std::nullopt, true}));
    const std::string deny = pf::rule_lines(pf::anchor_text_with(401, 47738, {}, {std::nullopt, false}));
    const std::string window = pf::rule_lines(pf::anchor_text_with(401, 47738, {}, {100, false}));
    // pf's own listing of the pass stage.
    const std::string listed =
        "block drop out quick on lo0 inet proto tcp from any to any port 1080:1089 group = 401\n"
        "block drop out quick on lo0 inet proto tcp from any to any port = 853 group = 401\n"
        "block drop out quick on lo0 inet6 proto tcp from any to any port = 853 group = 401\n"
        "pass out quick on lo0 inet proto tcp from any to 127.0.0.1 port = 47738 group = 401 flags S/SA keep state\n"
        "pass out quick on lo0 inet6 proto tcp from any to ::1 port = 47738 group = 401 flags S/SA keep state\n"
        "pass out quick on lo0 inet all group = 401 flags S/SA keep state\n"
        "pass out quick on lo0 inet6 all group = 401 flags S/SA keep state\n"
        "block return out quick inet all group = 401\n"
        "block return out quick inet6 all group = 401\n";
    auto without = [](std::string text, const std::string& what) {
        std::string out;
        for (auto line : text::lines(text))
            if (std::string(line).find(what) == std::string::npos) out += std::string(line) + "\n";
        return out;
    };
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string live;
        std::uint32_t gid;
        bool pass;
        bool want;
    } cases[] = {
        {"pass stage", pass, 401, true, true},
        {"pass stage read as deny", pass, 401, false, true},
        {"pf's spelling", listed, 401, true, true},
        {"deny stage", deny, 401, false, true},
        {"deny stage is not the pass stage", deny, 401, true, false},
        {"window in the deny stage", window, 401, false, true},
        {"8 group lines but never the port", replaced(pass, "port 47738", "port 47739") + "x group 401\n", 401, true, false},
        {"other group", pass, 402, true, false},
        {"a longer gid is another group", replaced(pass, "group 401", "group 4012"), 401, true, false},
        {"no 853", replaced(pass, ", 853", ""), 401, true, false},
        {"no block line", replaced(pass, "block", "# block"), 401, true, false},
        {"no inet6", replaced(pass, "inet6", "inet"), 401, true, false},
        {"window lines do not stand in for the engine port", without(window, "47738"), 401, true, false},
        {"empty", "", 401, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(pf::live_matches_with(c.live, c.gid, 47738, c.pass), c.want) << c.name;
}
