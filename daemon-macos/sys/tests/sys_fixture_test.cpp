#include <gtest/gtest.h>

#include "daemon-macos/sys/sys.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using vorlo::testing::make_sys;
using vorlo::testing::slurp;
using vorlo::testing::spit;
using vorlo::testing::TempDir;
namespace fs = std::filesystem;

TEST(FixtureStore, WithoutRootNothingHappens) {
    Sys s = make_sys(std::nullopt, false);
    EXPECT_EQ(s.fixture_get("commands.log"), std::nullopt);
    EXPECT_FALSE(s.fixture_has("pf-enabled"));
    EXPECT_TRUE(s.append_fixture("commands.log", "x").ok());
    EXPECT_EQ(s.fixture_path("x"), std::nullopt);
    EXPECT_EQ(s.ledger_owner("/etc/x"), std::nullopt);
    s.fixture_set("k", "v");  // no effect, no crash
    s.fixture_clear("k");
}

TEST(FixtureStore, SetGetClear) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    EXPECT_EQ(s.fixture_get("ps.txt"), std::nullopt);
    s.fixture_set(fixture_key::group("vastel_0d6e4079"), "701");
    EXPECT_TRUE(fs::is_directory(t / ".vastel-fixture/groups"));
    EXPECT_EQ(slurp(t / ".vastel-fixture/groups/vastel_0d6e4079"), "701");
    EXPECT_EQ(s.fixture_get("groups/vastel_0d6e4079"), std::optional<std::string>("701"));

    // Values come back unchanged, trailing newline included; replaced on set.
    s.fixture_set("ps.txt", "a\n");
    s.fixture_set("ps.txt", "b\n");
    EXPECT_EQ(s.fixture_get("ps.txt"), std::optional<std::string>("b\n"));

    s.fixture_set(fixture_key::kPfEnabled, "");
    EXPECT_TRUE(s.fixture_has("pf-enabled"));
    EXPECT_EQ(s.fixture_get("pf-enabled"), std::optional<std::string>(""));
    s.fixture_clear("pf-enabled");
    EXPECT_FALSE(s.fixture_has("pf-enabled"));
    s.fixture_clear("pf-enabled");  // missing: ignored

    spit(t / ".vastel-fixture/bad", "\xff");
    EXPECT_EQ(s.fixture_get("bad"), std::nullopt);
}

TEST(FixtureStore, DryRunReadsButDoesNotWrite) {
    TempDir t;
    spit(t / ".vastel-fixture/pf-loaded/com.brenmoor", "rules");
    Sys s = make_sys(t.path(), true);
    s.fixture_set("new-key", "x");
    s.fixture_clear(fixture_key::pf_loaded("com.brenmoor"));
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture/new-key"));
    EXPECT_EQ(s.fixture_get("pf-loaded/com.brenmoor"), std::optional<std::string>("rules"));
}

TEST(FixtureStore, KeyNames) {
    EXPECT_EQ(fixture_key::group("g"), "groups/g");
    EXPECT_EQ(fixture_key::pf_loaded("com.brenmoor"), "pf-loaded/com.brenmoor");
    EXPECT_EQ(fixture_key::launchd("app.brenmoor.daemon"), "launchd/app.brenmoor.daemon");
    EXPECT_EQ(fixture_key::port_taken(47738), "port-taken-47738");
}

TEST(FixtureStore, AppendCreatesStore) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    ASSERT_TRUE(s.append_fixture("kills.log", "15 100").ok());
    ASSERT_TRUE(s.append_fixture("kills.log", "9 100").ok());
    EXPECT_EQ(slurp(t / ".vastel-fixture/kills.log"), "15 100\n9 100\n");
}

TEST(OwnerLedger, LastLineWins) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    auto disk = s.fs("/etc/x");
    ASSERT_TRUE(s.apply_owner(disk, "/etc/x", Owner::root_wheel(), true).ok());
    ASSERT_TRUE(s.apply_owner(disk, "/etc/x", Owner::root_group(501), true).ok());
    ASSERT_TRUE(s.apply_owner(s.fs("/etc/y"), "/etc/y", Owner::user(), false).ok());
    EXPECT_EQ(s.ledger_owner("/etc/x"), std::optional<std::string>("root:501"));
    EXPECT_EQ(s.ledger_owner("/etc/y"), std::optional<std::string>("alice:staff"));
    EXPECT_EQ(s.ledger_owner("/etc/z"), std::nullopt);
    EXPECT_EQ(s.ledger_owner("/etc"), std::nullopt);  // a prefix is not a match
    EXPECT_EQ(slurp(t / ".vastel-fixture/owners.tsv"),
              "/etc/x\troot:wheel\n/etc/x\troot:501\n/etc/y\talice:staff\n");
}

TEST(OwnerLedger, LineForms) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    spit(t / ".vastel-fixture/owners.tsv",
         "/a\troot:wheel\textra\r\n"
         "/b\n"
         "/c\troot:1\n"
         "/c\troot:2\r\n"
         "/d\troot:wheel");
    EXPECT_EQ(s.ledger_owner("/a"), std::optional<std::string>("root:wheel"));
    EXPECT_EQ(s.ledger_owner("/b"), std::optional<std::string>(""));
    EXPECT_EQ(s.ledger_owner("/c"), std::optional<std::string>("root:2"));
    EXPECT_EQ(s.ledger_owner("/d"), std::optional<std::string>("root:wheel"));
}

TEST(OwnerLedger, FailedAppendIsReported) {
    TempDir t;
    spit(t / ".vastel-fixture", "not a folder");
    Sys s = make_sys(t.path(), false);
    auto r = s.apply_owner(s.fs("/x"), "/x", Owner::root_wheel(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "FIXTURE_WRITE_FAILED");
}

TEST(GroupSideFiles, RecordedAndRead) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    spit(s.fs("/usr/local/bin/claude"), "#!/bin/sh\n");
    const auto disk_gid = s.disk_gid("/usr/local/bin/claude");
    ASSERT_TRUE(disk_gid.has_value());
    // Without a side file the disk answers.
    EXPECT_EQ(s.file_group("/usr/local/bin/claude"), disk_gid);

    ASSERT_TRUE(s.set_group("/usr/local/bin/claude", 4242).ok());
    EXPECT_EQ(slurp(t / "usr/local/bin/claude.vastel-fixture-gid"), "4242");
    EXPECT_EQ(s.file_group("/usr/local/bin/claude"), std::optional<std::uint32_t>(4242));
    EXPECT_EQ(s.disk_gid("/usr/local/bin/claude"), disk_gid);  // the disk is untouched
    EXPECT_TRUE(s.steps().empty());

    struct Case {
        std::string side;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {" 501\n", 501},
        {"\t+501 ", 501},
        {"0", 0},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"5 01", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) {
        spit(t / "usr/local/bin/claude.vastel-fixture-gid", c.side);
        EXPECT_EQ(s.file_group("/usr/local/bin/claude"), c.want) << "[" << c.side << "]";
    }
}

TEST(GroupSideFiles, DryRunAndRealMode) {
    TempDir t;
    Sys dry = make_sys(t.path(), true);
    spit(t / "f", "x");
    ASSERT_TRUE(dry.set_group("/f", 77).ok());
    EXPECT_EQ(dry.steps(), std::vector<std::string>{"chgrp 77 /f"});
    EXPECT_FALSE(fs::exists(t / "f.vastel-fixture-gid"));

    Sys real = make_sys(std::nullopt, false);
    auto f = t / "f";
    ASSERT_TRUE(real.set_group(f, 77).ok());
    EXPECT_EQ(real.disk_gid(f), std::optional<std::uint32_t>(77));
    EXPECT_EQ(real.file_group(f), std::optional<std::uint32_t>(77));
    auto missing = real.set_group(t / "missing", 77);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, "CHGRP_FAILED");
    EXPECT_EQ(missing.error().text, (t / "missing").string() + ": No such file or directory (os error 2)");

    // Fixture mode: a side file that cannot be written.
    Sys fixture = make_sys(t.path(), false);
    auto r = fixture.set_group("/no/such/folder/f", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "CHGRP_FAILED");
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}
