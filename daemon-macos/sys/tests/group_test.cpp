/*
 * Checks that isolation groups are looked up, created and deleted correctly in fixture, dry-run
 * and real mode. In fixture mode a temporary folder stands for the machine: a file per group holds
 * its gid, and a log gathers the commands that would have run. The tests seed or read those files
 * directly and compare them with the returned gid and the recorded steps. Dry runs are judged by
 * their planned steps and by leaving the folder untouched.
 */
#include <gtest/gtest.h>

#include "daemon-macos/sys/group.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {
// The full name expected for "main", written out so that a change in how it is derived fails here.
const std::string kMainGroup = "vastel_0d6e4079";
}

TEST(Group, FixtureCreateOnceThenFound) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    auto gid = group::ensure_group(s, "main");
    ASSERT_TRUE(gid.ok()) << gid.error().display();
    EXPECT_EQ(*gid, 701u);
    EXPECT_EQ(slurp(t / ".vastel-fixture/commands.log"),
              "/usr/sbin/dseditgroup -o create -r Brenmoor main " + kMainGroup + "\n");
    EXPECT_EQ(slurp(t / (".vastel-fixture/groups/" + kMainGroup)), "701");
    // take_steps also empties the list, so the check at the end of this test sees only what the
    // second call recorded.
    EXPECT_EQ(s.take_steps(), std::vector<std::string>{"isolation group " + kMainGroup + " (701) created"});

    // The second call must find the stored group: same gid, and still a single line in the log.
    auto again = group::ensure_group(s, "main");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 701u);
    EXPECT_EQ(slurp(t / ".vastel-fixture/commands.log"),
              "/usr/sbin/dseditgroup -o create -r Brenmoor main " + kMainGroup + "\n");
    EXPECT_TRUE(s.steps().empty());
}

TEST(Group, ExistingGroupIsNeverChanged) {
    TempDir t;
    // The white space and the plus sign are deliberate: the stored text must still read as 612.
    spit(t / (".vastel-fixture/groups/" + kMainGroup), " +612\n");
    Sys s = make_sys(t.path(), false);
    EXPECT_EQ(group::gid_of(s, kMainGroup), std::optional<std::uint32_t>(612));
    EXPECT_EQ(*group::ensure_group(s, "main"), 612u);
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture/commands.log"));
    EXPECT_TRUE(s.steps().empty());

    // Text that is not a number gives the same answer as a group that is absent.
    spit(t / ".vastel-fixture/groups/other", "staff");
    EXPECT_EQ(group::gid_of(s, "other"), std::nullopt);
    EXPECT_EQ(group::gid_of(s, "absent"), std::nullopt);
}

TEST(Group, FixtureCreateFailure) {
    TempDir t;
    // The file's presence is enough to make creation fail; it is empty. A failed creation must
    // leave neither a log line nor a group behind.
    spit(t / ".vastel-fixture/group-create-fail", "");
    Sys s = make_sys(t.path(), false);
    auto r = group::ensure_group(s, "main");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Fail("GROUP_SETUP_FAILED", kMainGroup));
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture/commands.log"));
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture/groups"));
}

TEST(Group, DryRunPlansPlaceholder) {
    Sys s = make_sys(std::nullopt, true);
    auto gid = group::ensure_group(s, "main");
    ASSERT_TRUE(gid.ok());
    EXPECT_EQ(*gid, 701u);
    // The planned step quotes the argument that contains a space, while the fixture's command log
    // above joins the arguments without quotes.
    EXPECT_EQ(s.steps(), std::vector<std::string>{"run /usr/sbin/dseditgroup -o create -r \"Brenmoor main\" " + kMainGroup});

    // With a fixture root the dry run still reads existing groups but writes nothing.
    TempDir t;
    Sys dry_fixture = make_sys(t.path(), true);
    EXPECT_EQ(*group::ensure_group(dry_fixture, "main"), 701u);
    // This has to come before the next line, which creates the folder itself.
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture"));
    // An existing group now wins over the planned 701, even in a dry run.
    spit(t / (".vastel-fixture/groups/" + kMainGroup), "555");
    EXPECT_EQ(*group::ensure_group(dry_fixture, "main"), 555u);
}

TEST(Group, RealModeWithoutDirectoryServiceFailsCleanly) {
    // With these tools present, real mode would query the machine's own groups and could create
    // one.
    if (fs::exists("/usr/sbin/dseditgroup") || fs::exists("/usr/bin/dscl")) GTEST_SKIP() << "macOS tools present";
    Sys s = make_sys(std::nullopt, false);
    EXPECT_EQ(group::gid_of(s, kMainGroup), std::nullopt);
    auto r = group::ensure_group(s, "main");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Fail("GROUP_SETUP_FAILED", kMainGroup));
    EXPECT_TRUE(s.steps().empty());
    group::delete_group(s, kMainGroup);  // absent: nothing runs
    EXPECT_TRUE(s.steps().empty());
}

TEST(Group, DscAnswerParsing) {
    struct Case {
        std::string answer;
        std::optional<std::uint32_t> want;
    };
    // 4294967296 is one more than a 32-bit unsigned value can hold, so it must give nothing
    // instead of wrapping to 0. Of two numbers the first counts.
    const Case cases[] = {
        {"PrimaryGroupID: 701\n", 701},
        {"PrimaryGroupID:   702  \n", 702},
        {"PrimaryGroupID:\n", std::nullopt},
        {"PrimaryGroupID: x\n", std::nullopt},
        {"", std::nullopt},
        {"PrimaryGroupID: 4294967296", std::nullopt},
        {"PrimaryGroupID: 703 704", 703},
    };
    for (const auto& c : cases) EXPECT_EQ(group::parse_primary_group_id(c.answer), c.want) << c.answer;
}

TEST(Group, Delete) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    group::delete_group(s, kMainGroup);  // absent: nothing
    EXPECT_FALSE(fs::exists(t / ".vastel-fixture/commands.log"));

    // The group must exist first, because deleting an absent one logs no command, as checked
    // above.
    ASSERT_TRUE(group::ensure_group(s, "main").ok());
    group::delete_group(s, kMainGroup);
    EXPECT_FALSE(fs::exists(t / (".vastel-fixture/groups/" + kMainGroup)));
    EXPECT_EQ(slurp(t / ".vastel-fixture/commands.log"),
              "/usr/sbin/dseditgroup -o create -r Brenmoor main " + kMainGroup + "\n" +
                  "/usr/sbin/dseditgroup -o delete " + kMainGroup + "\n");

    // Without a fixture root the dry run plans the deletion although this test has created no such
    // group for it.
    Sys dry = make_sys(std::nullopt, true);
    group::delete_group(dry, kMainGroup);
    EXPECT_EQ(dry.steps(), std::vector<std::string>{"run /usr/sbin/dseditgroup -o delete " + kMainGroup});
}
