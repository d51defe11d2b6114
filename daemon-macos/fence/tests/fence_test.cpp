/*
 * Checks how the fence state is stored as JSON and how applying it reaches pf. Each case builds
 * its own temporary folder and a Sys on top of it, and s.fs maps a system path into that folder.
 * The apply tests follow one path: the state file is written first, then the anchor file, then the
 * block in pf.conf, and the rules pf holds are compared with what the policy renders. Turning
 * protection off walks back only part of that path.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "receipt_test_util.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

const Receipt kFenceReceipt = main_receipt(401, "NOT_INSTALLED");

// Times left out stay nullopt, which the file shows as null.
FenceState state(bool enabled, bool pass, std::optional<std::int64_t> window = std::nullopt,
                 std::optional<std::int64_t> session = std::nullopt) {
    FenceState s;
    s.enabled = enabled;
    s.engine_pass = pass;
    s.temp_allow_until = window;
    s.session_until = session;
    return s;
}

const char* kFenceFile = "/Library/Application Support/Brenmoor/main/fence.json";

}  // namespace

// A file is taken whole or not at all: one bad field gives the default state, not the fields that
// could be read. The default has both flags true and no times, so the broken cases carry a false
// flag, and a partial read would show up as a difference.
TEST(FenceFile, Read) {
    const FenceState def;
    struct Case {
        const char* name;
        std::optional<std::string> file;
        FenceState want;
    } cases[] = {
        {"absent", std::nullopt, def},
        {"only enabled", R"({"enabled": false})", def},
        {"extra key", R"({"enabled": true, "engine_pass": false, "extra": 1})", state(true, false)},
        {"any order, both times", R"({"session_until": -5, "temp_allow_until": 1767225600, "engine_pass": true, "enabled": false})",
         state(false, true, 1767225600, -5)},
        {"null times", R"({"enabled": false, "engine_pass": false, "temp_allow_until": null, "session_until": null})",
         state(false, false)},
        {"repeated key", R"({"enabled": false, "engine_pass": false, "enabled": true})", def},
        {"repeated key inside an ignored one", R"({"enabled": false, "engine_pass": false, "x": {"a": 1, "a": 2}})", def},
        {"enabled as text", R"({"enabled": "false", "engine_pass": false})", def},
        {"fractional time", R"({"enabled": false, "engine_pass": false, "temp_allow_until": 1.5})", def},
        {"time beyond 64 bits", R"({"enabled": false, "engine_pass": false, "session_until": 9223372036854775808})", def},
        {"time as text", R"({"enabled": false, "engine_pass": false, "session_until": "1"})", def},
        {"trailing text", R"({"enabled": false, "engine_pass": false} x)", def},
        {"trailing white space", "{\"enabled\": false, \"engine_pass\": false}\n\t ", state(false, false)},
        {"not an object", "[]", def},
        {"empty", "", def},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        // The absent case makes no file at all, while the empty one writes a file of zero bytes;
        // both must read as the default.
        if (c.file) spit(s.fs(kFenceFile), *c.file);
        EXPECT_EQ(fence::read_fence(s, main_layout()), c.want) << c.name;
    }
}

TEST(FenceFile, WriteBytesAndReadBack) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    ASSERT_TRUE(fence::write_fence(s, main_layout(), state(true, false, std::nullopt, 1767225600)).ok());
    // The bytes are fixed: keys in this order, two spaces of indent, null for a time that is not
    // set, and no newline after the closing brace.
    EXPECT_EQ(slurp(s.fs(kFenceFile)), "{\n"
                                       "  \"enabled\": true,\n"
                                       "  \"engine_pass\": false,\n"
                                       "  \"temp_allow_until\": null,\n"
                                       "  \"session_until\": 1767225600\n"
                                       "}");
    EXPECT_EQ(mode_of(s.fs(kFenceFile)), 0600u);
    EXPECT_EQ(mode_of(s.fs("/Library/Application Support/Brenmoor/main")), 0700u);
    EXPECT_EQ(vorlo::testing::ledger_owner(t.path(), kFenceFile), std::optional<std::string>("root:wheel"));
    EXPECT_EQ(vorlo::testing::ledger_owner(t.path(), "/Library/Application Support/Brenmoor/main"), std::optional<std::string>("root:wheel"));

    // The extremes must survive the round trip as integers. Through a double, 9223372036854775807
    // would be rounded up by one and no longer fit in 64 bits. The second write also replaces the
    // file left by the first.
    const FenceState both = state(false, true, -1, INT64_MAX);
    ASSERT_TRUE(fence::write_fence(s, main_layout(), both).ok());
    EXPECT_EQ(fence::read_fence(s, main_layout()), both);
    EXPECT_EQ(both.to_value(), nlohmann::json::parse(R"({"enabled": false, "engine_pass": true,
                                                          "temp_allow_until": -1, "session_until": 9223372036854775807})"));
    EXPECT_EQ(FenceState{}.to_value(), nlohmann::json::parse(R"({"enabled": true, "engine_pass": true,
                                                                 "temp_allow_until": null, "session_until": null})"));
}

TEST(FenceApply, OnLoadsTheStage) {
    struct Case {
        FenceState state;
        // The 60 come from 15 list items in 2 protocols and 2 families. The loopback passes and
        // the final refusals add 2 each, which makes 64; the engine port adds 2 more, and so does
        // a window, up to 68.
        size_t rules;
    } cases[] = {
        // pf lists the blocked ports one rule per protocol, family and item:
        // 60 rules, then the stage's own.
        {state(true, false), 64},
        {state(true, true), 66},
        {state(true, true, 1767225600), 68},
        {state(true, false, 1767225600), 66},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        const Layout layout = main_layout();
        spit(s.fs("/etc/pf.conf"), "scrub-anchor \"com.apple/*\"\n");
        auto r = fence::apply_fence(s, layout, kFenceReceipt, c.state);
        ASSERT_TRUE(r.ok()) << r.error().display();

        EXPECT_EQ(fence::read_fence(s, layout), c.state);
        EXPECT_EQ(slurp(s.fs("/etc/pf.anchors/com.brenmoor")),
                  pf::render_anchor(fence::policy_of(kFenceReceipt, c.state, {})));
        EXPECT_TRUE(pf::pf_conf_has_block(slurp(s.fs("/etc/pf.conf")), "com.brenmoor"));
        auto live = pf::live_rules(s);
        ASSERT_TRUE(live.has_value());
        EXPECT_EQ(text::lines(*live).size(), c.rules);
        // This is false when pf holds no rules, so it cannot pass on an anchor that was never
        // loaded.
        EXPECT_TRUE(pf::live_matches_file(s));
        EXPECT_TRUE(pf::pf_enabled(s));
        auto steps = s.take_steps();
        // The count is asserted before steps[1] is read. The first step is the anchor file's, so
        // the pf.conf block comes after the file it loads from.
        ASSERT_EQ(steps.size(), 2u);
        EXPECT_EQ(steps[1], "/etc/pf.conf: anchor \"com.brenmoor\" block appended");
    }
}

TEST(FenceApply, OffFlushesAndRemovesButKeepsTheBlock) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    const Layout layout = main_layout();
    ASSERT_TRUE(fence::apply_fence(s, layout, kFenceReceipt, state(true, true)).ok());
    const std::string conf = slurp(s.fs("/etc/pf.conf"));
    // Empties the step list, or the exact comparison further down would also see the steps of the
    // first apply.
    s.take_steps();

    // A window set while protection is off is stored and has no effect.
    const FenceState off = state(false, true, 1767225600);
    ASSERT_TRUE(fence::apply_fence(s, layout, kFenceReceipt, off).ok());
    EXPECT_EQ(fence::read_fence(s, layout), off);
    EXPECT_FALSE(fs::exists(s.fs("/etc/pf.anchors/com.brenmoor")));
    EXPECT_EQ(pf::live_rules(s), std::nullopt);
    // The whole log is compared, so the flush must be the one command in it, and it must name our
    // anchor: without -a, pfctl would flush the main rules too.
    EXPECT_EQ(slurp(t / ".vastel-fixture/commands.log"), "/sbin/pfctl -a com.brenmoor -F all\n");
    // The block in pf.conf stays byte for byte, and add_pf_conf_block returns early when it finds
    // one, so turning protection on again does not append a second.
    EXPECT_EQ(slurp(s.fs("/etc/pf.conf")), conf);
    EXPECT_EQ(s.take_steps(), std::vector<std::string>{"PF anchor flushed and removed (protection off)"});

    // Off again with nothing left to remove still succeeds.
    ASSERT_TRUE(fence::apply_fence(s, layout, kFenceReceipt, off).ok());
}

TEST(FenceApply, StateIsStoredBeforeTheAnchorFails) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    const Layout layout = main_layout();
    // The presence of this file makes the fixture fail the load. By then the state and the anchor
    // file are already written, which the checks below rely on.
    spit(t / ".vastel-fixture/pf-apply-fail", "");
    auto r = fence::apply_fence(s, layout, kFenceReceipt, state(true, false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Fail("PF_RULES_NOT_ACTIVE", "fixture pf-apply-fail"));
    EXPECT_EQ(fence::read_fence(s, layout), state(true, false));
    EXPECT_TRUE(fs::exists(s.fs("/etc/pf.anchors/com.brenmoor")));  // nothing is rolled back

    // A state folder that cannot be made stops before pf is touched.
    TempDir u;
    Sys s2 = make_sys(u.path(), false);
    // A plain file sits where the state folder belongs, so storing the state fails; the error code
    // is the same one its name gives to symlinks.
    spit(s2.fs("/Library/Application Support/Brenmoor/main"), "");
    r = fence::apply_fence(s2, layout, kFenceReceipt, state(true, true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "PATH_UNSAFE_SYMLINK");
    // write_anchor makes this folder before anything else, so its absence shows that the apply
    // stopped earlier.
    EXPECT_FALSE(fs::exists(s2.fs("/etc/pf.anchors")));
}
