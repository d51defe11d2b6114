#include <gtest/gtest.h>

#include "base/text.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/pfrules/pf_print.hpp"
#include "daemon-macos/pfrules/rule_lines.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "policy_test_util.hpp"
#include "receipt_test_util.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

std::string store(const TempDir& t, const std::string& key) { return slurp(t / (".vastel-fixture/" + key)); }
bool in_store(const TempDir& t, const std::string& key) { return fs::exists(t / (".vastel-fixture/" + key)); }

using Stage = FencePolicy::Stage;
const FencePolicy kPass = make_policy(401, 47738, Stage::Pass);

}  // namespace

TEST(PfAnchorFile, WrittenPerStage) {
    struct Case {
        bool pass;
        std::optional<std::int64_t> window;
        const char* step;
    } cases[] = {
        {false, std::nullopt, "PF anchor com.brenmoor: group 401, engine port 47738 (inet + inet6), deny stage, engine port not passed"},
        {true, std::nullopt, "PF anchor com.brenmoor: group 401, engine port 47738 (inet + inet6), engine port passed"},
        {true, 1767225600, "PF anchor com.brenmoor: group 401, engine port 47738 (inet + inet6), temporary allow window until 1767225600"},
        {false, 1767225600, "PF anchor com.brenmoor: group 401, engine port 47738 (inet + inet6), temporary allow window until 1767225600"},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        const Layout layout = main_layout();
        // The list as the state folder holds it reaches the anchor.
        spit(s.fs(layout.state_dir() / "allow-local-ports"), "7890\n8888\n");
        FenceState state;
        state.engine_pass = c.pass;
        state.temp_allow_until = c.window;
        const FencePolicy policy = fence::read_policy(s, layout, main_receipt(401, "NOT_INSTALLED"), state);
        EXPECT_EQ(policy.allow_local_ports.ports(), (std::vector<std::uint16_t>{7890, 8888}));
        auto text = pf::write_anchor(s, policy);
        ASSERT_TRUE(text.ok()) << text.error().display();
        EXPECT_EQ(*text, pf::render_anchor(policy));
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
    // A file where the anchors folder belongs.
    spit(t / "etc/pf.anchors", "");
    auto r = pf::write_anchor(s, kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "PATH_UNSAFE_SYMLINK");

    // A link where the anchor file belongs is never written through.
    fs::remove(t / "etc/pf.anchors");
    fs::create_directories(t / "etc/pf.anchors");
    spit(t / "elsewhere", "kept");
    fs::create_symlink(t / "elsewhere", t / "etc/pf.anchors/com.brenmoor");
    r = pf::write_anchor(s, kPass);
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
    // The root's services file names ports the way the Mac's does.
    spit(s.fs("/etc/services"), "domain-s\t853/tcp\ndomain-s\t853/udp\n");

    auto text = pf::write_anchor(s, kPass);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(pf::load_anchor(s, layout).ok());
    // pf lists what it loaded in its own form, never as the file's lines.
    const std::string listed = store(t, "pf-loaded/com.brenmoor");
    EXPECT_EQ(listed, pf::print_rules(*text, pf::parse_services("domain-s\t853/tcp\ndomain-s\t853/udp\n")));
    EXPECT_NE(listed, pf::rule_lines(*text));
    EXPECT_NE(listed.find("proto udp from any to any port = domain-s group = 401\n"), std::string::npos);
    EXPECT_NE(listed.find("to 127.0.0.1 port = 47738 group = 401 flags S/SA keep state\n"), std::string::npos);
    EXPECT_EQ(pf::live_rules(s), listed);
    EXPECT_EQ(s.pf_print_file(pf::kAnchor, kAnchorFile), listed);
    EXPECT_TRUE(pf::live_matches_file(s));
    EXPECT_TRUE(pf::pf_enabled(s));
    EXPECT_TRUE(pf::anchor_referenced(s));
    spit(t / ".vastel-fixture/pf-main-missing-anchor", "");
    EXPECT_FALSE(pf::anchor_referenced(s));
    EXPECT_FALSE(in_store(t, "commands.log"));  // a fixture load runs nothing

    pf::flush_anchor(s, "com.brenmoor");
    EXPECT_FALSE(in_store(t, "pf-loaded/com.brenmoor"));
    EXPECT_EQ(pf::live_rules(s), std::nullopt);
    EXPECT_FALSE(pf::live_matches_file(s));
    EXPECT_EQ(store(t, "commands.log"), "/sbin/pfctl -a com.brenmoor -F all\n");
}

TEST(PfLive, MatchesTheFileThroughPfsPrinter) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    const Layout layout = main_layout();
    ASSERT_TRUE(pf::write_anchor(s, kPass).ok());
    ASSERT_TRUE(pf::load_anchor(s, layout).ok());
    EXPECT_TRUE(pf::live_matches_file(s));

    // Another stage in the file than in pf.
    ASSERT_TRUE(pf::write_anchor(s, make_policy(401, 47738, Stage::Deny)).ok());
    EXPECT_FALSE(pf::live_matches_file(s));
    ASSERT_TRUE(pf::load_anchor(s, layout).ok());
    EXPECT_TRUE(pf::live_matches_file(s));

    // A file pf would refuse, and no file at all.
    spit(s.fs(kAnchorFile), "pass sideways\n");
    EXPECT_EQ(s.pf_print_file(pf::kAnchor, kAnchorFile), std::nullopt);
    EXPECT_FALSE(pf::live_matches_file(s));
    fs::remove(s.fs(kAnchorFile));
    EXPECT_FALSE(pf::live_matches_file(s));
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
            ASSERT_TRUE(pf::write_anchor(s, kPass).ok());
        }
        auto r = pf::load_anchor(s, main_layout());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
        EXPECT_FALSE(in_store(t, "pf-loaded/com.brenmoor")) << c.name;
        EXPECT_FALSE(in_store(t, "pf-enabled")) << c.name;
    }
}

TEST(PfLoad, DryRunRecordsTheCommands) {
    Sys s = make_sys(std::nullopt, true);
    ASSERT_TRUE(pf::load_anchor(s, main_layout()).ok());
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{"run /sbin/pfctl -a com.brenmoor -f /etc/pf.anchors/com.brenmoor",
                                                        "run /sbin/pfctl -E"}));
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
    auto text = pf::write_anchor(s, make_policy(701, 47738, Stage::Pass));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{
                                  "mkdir /etc/pf.anchors (0755 root:wheel)",
                                  "run /sbin/pfctl -nf - (parse check)",
                                  "write /etc/pf.anchors/com.brenmoor (0644 root:wheel)",
                                  "PF anchor com.brenmoor: group 701, engine port 47738 (inet + inet6), engine port passed",
                              }));
    EXPECT_FALSE(fs::exists("/etc/pf.anchors"));
}

