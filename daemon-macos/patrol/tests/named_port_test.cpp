// An install whose engine port has a service name (id1359 gets 47808, which
// a Mac names "bacnet"): pf lists the port by that name, and the install,
// the status report and the patrol judge what pf lists, not the file's text.
#include <gtest/gtest.h>

#include "daemon-macos/install/operations.hpp"
#include "daemon-macos/patrol/patrol.hpp"
#include "daemon-macos/status/report.hpp"
#include "install_fixture.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kNow = 1767225600;

struct NamedPortRoot {
    TempDir root;
    TempDir payload;
    Sys sys = make_sys(root.path(), false, SysUser{"u", "/Users/u", 501, 20});
    Layout layout = layout_of("id1359", "/Users/u");

    NamedPortRoot() {
        // The Mac's services file names the port; the root's file stands in.
        spit(sys.fs("/etc/services"), "domain-s\t853/tcp\ndomain-s\t853/udp\nbacnet\t\t47808/udp\nbacnet\t\t47808/tcp\n");
        write_full_payload(payload.path());
    }
    std::string store(const std::string& key) const { return slurp(root / (".vastel-fixture/" + key)); }
    bool in_store(const std::string& key) const { return fs::exists(root / (".vastel-fixture/" + key)); }
    std::optional<std::string> tokens() const {
        const fs::path f = sys.fs(layout.state_dir() / "pf-token");
        return fs::exists(f) ? std::optional(slurp(f)) : std::nullopt;
    }
    Result<InstallOutcome, Fail> install() {
        InstallOptions options;
        options.payload = payload.path();
        return install::install(sys, layout, options, kNow);
    }
};

}  // namespace

TEST(NamedPort, InstallStatusAndPatrolJudgeWhatPfLists) {
    NamedPortRoot r;
    ASSERT_EQ(layout::default_port("id1359"), 47808);
    auto installed = r.install();
    ASSERT_TRUE(installed.ok()) << installed.error().display();
    EXPECT_EQ(installed->port, 47808);
    const std::string listed = r.store("pf-loaded/com.brenmoor");
    EXPECT_NE(listed.find("port = bacnet group"), std::string::npos);
    EXPECT_EQ(listed.find("47808"), std::string::npos);
    EXPECT_EQ(listed.find("853"), std::string::npos);  // domain-s
    // Our own hold on pf, on record.
    ASSERT_TRUE(r.tokens());
    EXPECT_EQ(r.store("pf-references"), *r.tokens());

    const auto status = status::report(r.sys, r.layout, false, kNow);
    EXPECT_EQ(status.isolation, "ACTIVE");
    EXPECT_TRUE(status.errors.empty());

    // A full pass that finds the anchor intact loads nothing, pass after pass.
    for (int pass = 0; pass < 2; ++pass) {
        auto report = Patrol::once(r.sys, r.layout, kNow);
        ASSERT_TRUE(report.ok()) << report.error().display();
        EXPECT_TRUE(report->full_pass);
        EXPECT_FALSE(report->anchor_rewritten) << pass;
        EXPECT_FALSE(report->anchor_reloaded) << pass;
    }
}

TEST(NamedPort, PatrolRetakesPfAfterAnotherHoldersRelease) {
    NamedPortRoot r;
    // A VPN enabled pf before the install and holds its own reference.
    auto vpn = r.sys.pf_take_reference();
    ASSERT_TRUE(vpn.ok() && *vpn);
    ASSERT_TRUE(r.install().ok());
    const std::string ours = *r.tokens();

    // The VPN disconnects: pf stays on for the fence, and the patrol has
    // nothing to do.
    EXPECT_TRUE(r.sys.pf_release_reference(**vpn));
    EXPECT_TRUE(r.in_store("pf-enabled"));
    auto report = Patrol::once(r.sys, r.layout, kNow);
    ASSERT_TRUE(report.ok());
    EXPECT_FALSE(report->anchor_reloaded);

    // pf turned off under us all the same (pfctl -d): the patrol takes a
    // new reference and gives the stale one back.
    fs::remove(r.root / ".vastel-fixture/pf-enabled");
    spit(r.root / ".vastel-fixture/pf-references", "");
    report = Patrol::once(r.sys, r.layout, kNow);
    ASSERT_TRUE(report.ok());
    EXPECT_TRUE(report->anchor_reloaded);
    EXPECT_TRUE(r.in_store("pf-enabled"));
    ASSERT_TRUE(r.tokens());
    EXPECT_NE(*r.tokens(), ours);
    EXPECT_EQ(r.store("pf-references"), *r.tokens());

    // The uninstall gives our reference back: pf is off, nobody else holds it.
    auto removed = install::uninstall_with(r.sys, r.layout, false);
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_EQ(r.store("pf-references"), "");
    EXPECT_FALSE(r.in_store("pf-enabled"));
    EXPECT_FALSE(r.in_store("pf-loaded/com.brenmoor"));
}
