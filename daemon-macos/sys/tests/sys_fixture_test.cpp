#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "daemon-macos/sys/sys.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

TEST(FixtureStore, SetGetClear) {
    TempDir t;
    FixtureStore s(t.path(), true);
    EXPECT_EQ(s.get("ps.txt"), std::nullopt);
    // A key with a slash lands in a subfolder, and nothing here makes "groups" beforehand: it has
    // to exist by the time set returns.
    s.set(fixture_key::group("vastel_0d6e4079"), "701");
    EXPECT_TRUE(fs::is_directory(t / ".vastel-fixture/groups"));
    EXPECT_EQ(slurp(t / ".vastel-fixture/groups/vastel_0d6e4079"), "701");
    EXPECT_EQ(s.get("groups/vastel_0d6e4079"), std::optional<std::string>("701"));

    // Values come back unchanged, trailing newline included; replaced on set.
    s.set("ps.txt", "a\n");
    s.set("ps.txt", "b\n");
    EXPECT_EQ(s.get("ps.txt"), std::optional<std::string>("b\n"));

    // An empty value is still a present key. Code that uses a key as a flag depends on has and get
    // telling "" apart from a cleared key.
    s.set(fixture_key::kPfEnabled, "");
    EXPECT_TRUE(s.has("pf-enabled"));
    EXPECT_EQ(s.get("pf-enabled"), std::optional<std::string>(""));
    s.clear("pf-enabled");
    EXPECT_FALSE(s.has("pf-enabled"));
    s.clear("pf-enabled");  // missing: ignored

    // A lone 0xff byte is not valid UTF-8, and get answers as if the key were missing instead of
    // passing the raw byte on.
    spit(t / ".vastel-fixture/bad", "\xff");
    EXPECT_EQ(s.get("bad"), std::nullopt);
}

TEST(FixtureStore, PlanReadsButDoesNotWrite) {
    TempDir t;
    // Planted by hand, because a store built with false drops its own writes and could not set
    // this up.
    spit(t / ".vastel-fixture/pf-loaded/com.brenmoor", "rules");
    FixtureStore s(t.path(), false);
    s.set("new-key", "x");
    s.clear(fixture_key::pf_loaded("com.brenmoor"));
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture/new-key"));
    EXPECT_EQ(s.get("pf-loaded/com.brenmoor"), std::optional<std::string>("rules"));

    // A plan on a fixture root changes neither the store nor the disk.
    Sys plan = make_sys(t.path(), true);
    plan.pf_flush_anchor("com.brenmoor");
    ASSERT_TRUE(plan.write_atomic("/etc/x", "x", 0644, Owner::root_wheel()).ok());
    EXPECT_TRUE(fs::exists(t / ".vastel-fixture/pf-loaded/com.brenmoor"));
    EXPECT_FALSE(fs::exists(t / "etc/x"));
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture/owners.tsv"));
    // One step for the flush and one for the write: the plan reports both although neither reached
    // the disk, and the write is ok even with no etc folder there.
    EXPECT_EQ(plan.steps().size(), 2u);
}

// Keys double as relative paths below the store folder, so changing one of these spellings cuts
// readers off from files already stored under the old name.
TEST(FixtureStore, KeyNames) {
    EXPECT_EQ(fixture_key::group("g"), "groups/g");
    EXPECT_EQ(fixture_key::pf_loaded("com.brenmoor"), "pf-loaded/com.brenmoor");
    EXPECT_EQ(fixture_key::launchd("app.brenmoor.daemon"), "launchd/app.brenmoor.daemon");
    EXPECT_EQ(fixture_key::port_taken(47738), "port-taken-47738");
}

TEST(FixtureStore, AppendCreatesStore) {
    TempDir t;
    FixtureStore s(t.path(), true);
    // append ends each entry with a newline itself, whereas set stores the value exactly as given.
    ASSERT_TRUE(s.append("kills.log", "15 100").ok());
    ASSERT_TRUE(s.append("kills.log", "9 100").ok());
    EXPECT_EQ(slurp(t / ".vastel-fixture/kills.log"), "15 100\n9 100\n");
}

TEST(OwnerLedger, LastLineWins) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    ASSERT_TRUE(s.ensure_dir("/etc", 0755, Owner::root_wheel()).ok());
    ASSERT_TRUE(s.write_atomic("/etc/x", "1", 0644, Owner::root_wheel()).ok());
    // The ledger only grows: this second write to /etc/x adds a line, and the lookup takes the
    // later one, so root:501 wins over root:wheel.
    ASSERT_TRUE(s.write_atomic("/etc/x", "2", 0644, Owner::root_group(501)).ok());
    ASSERT_TRUE(s.write_atomic("/etc/y", "3", 0644, Owner::user()).ok());
    EXPECT_EQ(ledger_owner(t.path(), "/etc/x"), std::optional<std::string>("root:501"));
    EXPECT_EQ(ledger_owner(t.path(), "/etc/y"), std::optional<std::string>("alice:staff"));
    EXPECT_EQ(ledger_owner(t.path(), "/etc/z"), std::nullopt);
    EXPECT_EQ(ledger_owner(t.path(), "/et"), std::nullopt);  // a prefix is not a match
    // One line per change in call order, starting with the folder. Paths are the ones the caller
    // passed, without the temporary root in front.
    EXPECT_EQ(slurp(t / ".vastel-fixture/owners.tsv"),
              "/etc\troot:wheel\n/etc/x\troot:wheel\n/etc/x\troot:501\n/etc/y\talice:staff\n");
}

TEST(OwnerLedger, LineForms) {
    TempDir t;
    FixtureStore s(t.path(), true);
    // Covers a third field, which is ignored, a carriage return, which is stripped, a path without
    // an owner, which reads as "", and a last line with no newline, which still counts.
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
    EXPECT_EQ(FixtureStore(t.path() / "nothing", true).ledger_owner("/a"), std::nullopt);
}

TEST(OwnerLedger, FailedAppendIsReported) {
    TempDir t;
    spit(t / ".vastel-fixture", "not a folder");
    Sys s = make_sys(t.path(), false);
    // The target lies directly in the existing root, so no missing parent folder can cause the
    // failure; it comes from the ledger, and the write must not answer ok without its owner
    // recorded.
    auto r = s.write_atomic("/x", "x", 0600, Owner::root_wheel());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "FIXTURE_WRITE_FAILED");
}

TEST(GroupSideFiles, RecordedAndRead) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    spit(s.fs("/usr/local/bin/claude"), "#!/bin/sh\n");
    // The group of a new file depends on the platform and on who runs the test, so it is read
    // here, not assumed.
    const auto disk_gid = s.disk_gid("/usr/local/bin/claude");
    ASSERT_TRUE(disk_gid.has_value());
    // Without a side file the disk answers.
    EXPECT_EQ(s.file_group("/usr/local/bin/claude"), disk_gid);

    ASSERT_TRUE(s.set_group("/usr/local/bin/claude", 4242).ok());
    EXPECT_EQ(slurp(t / "usr/local/bin/claude.vastel-fixture-gid"), "4242");
    EXPECT_EQ(s.file_group("/usr/local/bin/claude"), std::optional<std::uint32_t>(4242));
    EXPECT_EQ(s.disk_gid("/usr/local/bin/claude"), disk_gid);  // the disk is untouched
    // A change the fixture carried out adds no step; the same call in a plan does.
    EXPECT_TRUE(s.steps().empty());

    struct Case {
        std::string side;
        std::optional<std::uint32_t> want;
    };
    // Surrounding whitespace and a plus sign are accepted. 4294967295 is the largest 32-bit value;
    // one more must give nullopt, not wrap round to group 0. A side file that does not parse also
    // gives nullopt, with no fallback to the group on disk.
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
    // This reaches the disk, and the system lets only root, or an owner who belongs to group 77,
    // make the change.
    ASSERT_TRUE(real.set_group(f, 77).ok());
    EXPECT_EQ(real.disk_gid(f), std::optional<std::uint32_t>(77));
    EXPECT_EQ(real.file_group(f), std::optional<std::uint32_t>(77));
    auto missing = real.set_group(t / "missing", 77);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, "CHGRP_FAILED");
    // Real mode names the path in the error text, while the fixture failure below carries the same
    // code with the system's text alone.
    EXPECT_EQ(missing.error().text, (t / "missing").string() + ": No such file or directory (os error 2)");

    // Fixture mode: a side file that cannot be written.
    Sys fixture = make_sys(t.path(), false);
    auto r = fixture.set_group("/no/such/folder/f", 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "CHGRP_FAILED");
    EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
}

// Two daemons starting at once make the same missing folders: the one that
// finds a folder just made by the other goes on, neither fails.
TEST(SysDirs, FoldersMadeAtOnceByTwoAreNoFailure) {
    TempDir t;
    // Each round uses a fresh r<round> folder, so the makers race over missing folders every time
    // and not just in the first round.
    for (int round = 0; round < 20; ++round) {
        const std::string target = "/Library/Brenmoor/r" + std::to_string(round) + "/a/b/c";
        // Sized before the threads start: each thread writes only its own slot, so no lock is
        // needed, and the slots are read after every join.
        std::vector<std::string> failures(6);
        std::vector<std::thread> makers;
        for (size_t k = 0; k < failures.size(); ++k) {
            // k is copied because the loop goes on changing it; the rest is captured by reference
            // and outlives the joins.
            makers.emplace_back([&, k] {
                Sys s = make_sys(t.path(), false);
                auto made = s.ensure_dir(target, 0755, Owner::root_wheel());
                if (!made) failures[k] = made.error().display();
            });
        }
        for (auto& m : makers) m.join();
        for (const auto& f : failures) EXPECT_EQ(f, "") << target;
        EXPECT_TRUE(fs::is_directory(make_sys(t.path(), false).fs(target)));
    }
}
