// Our hold on pf: one enable reference while the fence stands, whoever else
// enables and disables pf.
#include <gtest/gtest.h>

#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "receipt_test_util.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

const Receipt kReceipt = main_receipt(401, "NOT_INSTALLED");

struct Rig {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    Layout layout = main_layout();

    std::string store(const std::string& key) const { return slurp(t / (".vastel-fixture/" + key)); }
    bool pf_on() const { return fs::exists(t / ".vastel-fixture/pf-enabled"); }
    std::optional<std::string> tokens() const {
        const fs::path file = s.fs(layout.state_dir() / "pf-token");
        if (!fs::exists(file)) return std::nullopt;
        return slurp(file);
    }
    Result<void, Fail> fence(bool on, bool pass = false) {
        FenceState st;
        st.enabled = on;
        st.engine_pass = pass;
        return fence::apply_fence(s, layout, kReceipt, st);
    }
};

}  // namespace

TEST(PfReference, TakenWithTheFenceAndReleasedWithIt) {
    Rig r;
    ASSERT_TRUE(r.fence(true).ok());
    EXPECT_EQ(r.tokens(), "1000\n");
    EXPECT_EQ(r.store("pf-references"), "1000\n");
    EXPECT_TRUE(r.pf_on());

    // A new stage takes a fresh reference and gives the old one back.
    ASSERT_TRUE(r.fence(true, true).ok());
    EXPECT_EQ(r.tokens(), "1001\n");
    EXPECT_EQ(r.store("pf-references"), "1001\n");

    ASSERT_TRUE(r.fence(false).ok());
    EXPECT_EQ(r.tokens(), std::nullopt);
    EXPECT_EQ(r.store("pf-references"), "");
    EXPECT_FALSE(r.pf_on());
    // Off again: nothing held, nothing to give back.
    ASSERT_TRUE(r.fence(false).ok());
}

TEST(PfReference, AnotherHoldersReleaseLeavesPfOn) {
    Rig r;
    // A VPN enabled pf first and holds its own reference.
    ASSERT_TRUE(r.s.pf_take_reference().ok());
    const std::string vpn = "1000";
    ASSERT_TRUE(r.fence(true).ok());
    EXPECT_EQ(r.store("pf-references"), "1000\n1001\n");

    // The VPN disconnects: pf stays on for the fence.
    EXPECT_TRUE(r.s.pf_release_reference(vpn));
    EXPECT_TRUE(r.pf_on());
    EXPECT_TRUE(pf::pf_enabled(r.s));

    // And the fence taken down leaves pf on for a holder still there.
    ASSERT_TRUE(r.s.pf_take_reference().ok());  // 1002
    ASSERT_TRUE(r.fence(false).ok());
    EXPECT_EQ(r.store("pf-references"), "1002\n");
    EXPECT_TRUE(r.pf_on());
}

TEST(PfReference, RetakenWhenPfLostIt) {
    Rig r;
    ASSERT_TRUE(r.fence(true).ok());
    // pf disabled under us (pfctl -d, a restart): our token is stale.
    fs::remove(r.t / ".vastel-fixture/pf-enabled");
    spit(r.t / ".vastel-fixture/pf-references", "");
    ASSERT_TRUE(pf::load_anchor(r.s, r.layout).ok());
    EXPECT_TRUE(r.pf_on());
    EXPECT_EQ(r.tokens(), "1001\n");
    EXPECT_EQ(r.store("pf-references"), "1001\n");
}

TEST(PfReference, TokensLeftByAKilledRunAreGivenBack) {
    Rig r;
    ASSERT_TRUE(r.fence(true).ok());
    ASSERT_TRUE(r.s.pf_take_reference().ok());  // 1001, taken but never trimmed from the record
    spit(r.s.fs(r.layout.state_dir() / "pf-token"), "1001\n1000\n");
    ASSERT_TRUE(pf::release_reference(r.s, r.layout).ok());
    EXPECT_EQ(r.store("pf-references"), "");
    EXPECT_FALSE(r.pf_on());
    EXPECT_EQ(r.tokens(), std::nullopt);
}

TEST(PfReference, DryRunPlansTheCommand) {
    Sys s = make_sys(std::nullopt, true);
    auto token = s.pf_take_reference();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, std::nullopt);
    EXPECT_EQ(s.take_steps(), std::vector<std::string>{"run /sbin/pfctl -E"});
    EXPECT_TRUE(s.pf_release_reference("7"));
    EXPECT_EQ(s.take_steps(), std::vector<std::string>{"run /sbin/pfctl -X 7"});
}
