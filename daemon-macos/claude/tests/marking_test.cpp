/*
 * Checks how Claude executables are found, given the isolation group with the setgid bit, and
 * later given back their old group. Most tests build files under a temporary root, where a side
 * file next to an executable holds its group number, so no root rights are needed. mark_all takes
 * the found targets, records each original group in a ledger and sets the mark; unmark_all reads
 * that ledger to undo it. Sys collects the reported steps, and take_steps empties them between
 * calls so that each check sees its own.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

// Must agree with the home folder in main_layout(), since the expected paths are built from this
// one.
constexpr const char* kHome = "/Users/alice";


// A real path, not one on the fixture disk. Joining it to the root needs relative_path(), because
// an absolute right-hand side replaces the left.
const fs::path kLedger = "/Library/Application Support/Brenmoor/main/marked.tsv";

// A file under the fixture root at a real path, with a mode.
void put(const TempDir& t, const std::string& real, const std::string& content = kSignedExe, unsigned mode = 0755) {
    // The leading slash is cut because fs::path's "/" operator drops the root when the right side
    // is absolute, and the file would land on the real system.
    const fs::path disk = t.path() / real.substr(1);
    spit(disk, content);
    ::chmod(disk.c_str(), mode);
}

}  // namespace

TEST(MarkingTargets, TreesOnAFixtureRoot) {
    const std::string h = kHome;
    struct Case {
        const char* name;
        std::vector<std::string> files;                              // regular files
        std::vector<std::pair<std::string, std::string>> links;      // link, target
        // Compared as a vector, so the order of the targets is part of the expectation.
        std::vector<fs::path> want;
    };
    // The versions folder is read one level deep, so stray.txt counts and old/claude does not.
    // Extension folders need something after "anthropic.claude-code-". Paths sort by component: as
    // plain strings ".vscode-insiders/" would come before ".vscode/", since "-" is below "/" in
    // ASCII, but by component ".vscode" is the shorter prefix and comes first.
    const Case cases[] = {
        {"nothing installed", {}, {}, {}},
        {"desktop app in both places",
         {"/Applications/Claude.app/Contents/MacOS/Claude", h + "/Applications/Claude.app/Contents/MacOS/Claude",
          "/Applications/Claude.app/Contents/MacOS/Claude Helper"},
         {},
         {"/Applications/Claude.app/Contents/MacOS/Claude", h + "/Applications/Claude.app/Contents/MacOS/Claude"}},
        {"linked desktop executable",
         {"/opt/Claude"},
         {{"/Applications/Claude.app/Contents/MacOS/Claude", "/opt/Claude"}},
         {}},
        {"versions folder: every regular file, no links, no side files",
         {h + "/.local/share/claude/versions/2.0.14", h + "/.local/share/claude/versions/stray.txt",
          h + "/.local/share/claude/versions/2.0.14.vastel-fixture-gid",
          h + "/.local/share/claude/versions/old/claude"},
         {{h + "/.local/share/claude/versions/latest", "2.0.14"}},
         {h + "/.local/share/claude/versions/2.0.14", h + "/.local/share/claude/versions/stray.txt"}},
        {"editor extensions, both native-binary forms, folder names checked",
         {h + "/.vscode/extensions/anthropic.claude-code-2.1.0-darwin-arm64/resources/native-binary/claude",
          h + "/.cursor/extensions/anthropic.claude-code-2.1.0/resources/native-binaries/darwin-x64/claude",
          h + "/.cursor/extensions/anthropic.claude-code-2.1.0/resources/native-binaries/claude",
          h + "/.windsurf/extensions/anthropic.claude-code/resources/native-binary/claude",
          h + "/.vscode/extensions/other.claude-code-1/resources/native-binary/claude",
          h + "/.vscode/extensions/anthropic.claude-code-2.1.0-darwin-arm64/resources/binary/claude",
          h + "/.vscode/extensions/anthropic.claude-code-2.1.0-darwin-arm64/resources/native-binary/claude.vastel-fixture-gid"},
         {},
         {h + "/.cursor/extensions/anthropic.claude-code-2.1.0/resources/native-binaries/claude",
          h + "/.cursor/extensions/anthropic.claude-code-2.1.0/resources/native-binaries/darwin-x64/claude",
          h + "/.vscode/extensions/anthropic.claude-code-2.1.0-darwin-arm64/resources/native-binary/claude"}},
        {".vscode before .vscode-insiders, component by component",
         {h + "/.vscode-insiders/extensions/anthropic.claude-code-1/resources/native-binary/claude",
          h + "/.vscode/extensions/anthropic.claude-code-1/resources/native-binary/claude"},
         {},
         {h + "/.vscode/extensions/anthropic.claude-code-1/resources/native-binary/claude",
          h + "/.vscode-insiders/extensions/anthropic.claude-code-1/resources/native-binary/claude"}},
        {"the desktop app's copies of the command-line tool, two folder levels",
         {h + "/Library/Application Support/Claude/claude-code/2.0.1/x/claude.app/Contents/MacOS/claude",
          h + "/Library/Application Support/Claude/claude-code/2.0.1/claude.app/Contents/MacOS/claude"},
         {},
         {h + "/Library/Application Support/Claude/claude-code/2.0.1/x/claude.app/Contents/MacOS/claude"}},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps files of an earlier case from turning up as targets.
        TempDir t;
        for (const auto& f : c.files) put(t, f);
        for (const auto& [link, target] : c.links) {
            const fs::path disk = t.path() / link.substr(1);
            fs::create_directories(disk.parent_path());
            // An absolute target is moved under the fixture root. A relative one stays as it is
            // and resolves from the link's own folder, so "2.0.14" means the file beside "latest".
            fs::create_symlink(target[0] == '/' ? t.path() / target.substr(1) : fs::path(target), disk);
        }
        Sys s = make_sys(t.path(), false);
        EXPECT_EQ(marking::targets(s, main_layout()), c.want) << c.name;
    }
}

// Both locations produce the same path, and the list must hold it once so that the file is not
// handled or counted twice.
TEST(MarkingTargets, SamePathNamedTwiceAppearsOnce) {
    TempDir t;
    put(t, "/Applications/Claude.app/Contents/MacOS/Claude");
    Sys s = make_sys(t.path(), false, SysUser{"root", "/", 0, 0});
    // With the home "/", both desktop locations name one file.
    EXPECT_EQ(marking::targets(s, main_layout("/")),
              std::vector<fs::path>{"/Applications/Claude.app/Contents/MacOS/Claude"});
}

TEST(MarkingTargets, IsClaudeExe) {
    const std::string h = kHome;
    struct Case {
        std::string path;
        bool want;
    };
    // This judges the path text alone, with no Sys and no files. It is wider than the target
    // search in places: ~/.local/bin/claude and another user's editor extension count. The desktop
    // app in another user's home does not. The whole text must match, so a helper name or trailing
    // arguments make it false.
    const Case cases[] = {
        {"/Applications/Claude.app/Contents/MacOS/Claude", true},
        {"/Applications/Claude.app/Contents/MacOS/Claude Helper", false},
        {"/Applications/Claude.app/Contents/MacOS/Claude --type=renderer", false},
        {h + "/Applications/Claude.app/Contents/MacOS/Claude", true},
        {"/Users/bob/Applications/Claude.app/Contents/MacOS/Claude", false},
        {h + "/.local/share/claude/versions/2.0.14", true},
        {h + "/.local/share/claude/versions/anything", true},
        {h + "/.local/share/claude/versions", false},
        {h + "/.local/bin/claude", true},
        {h + "/.local/bin/claude2", false},
        {"/Users/bob/.vscode/extensions/anthropic.claude-code-2.1.0/resources/native-binary/claude", true},
        {h + "/.cursor/extensions/anthropic.claude-code-2.1.0/resources/native-binaries/darwin-x64/claude", true},
        {h + "/.cursor/extensions/anthropic.claude-code-2.1.0/resources/native-binaries/darwin-x64/node", false},
        {h + "/.vscode/extensions/anthropic.claude-code/resources/native-binary/claude", false},
        {h + "/Library/Application Support/Claude/claude-code/2.0.1/x/claude.app/Contents/MacOS/claude", true},
        {"/Users/bob/Library/Application Support/Claude/claude-code/2.0.1/x/claude.app/Contents/MacOS/claude",
         false},
        {"/usr/local/bin/claude", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(marking::is_claude_exe(main_layout(), c.path), c.want) << c.path;
}

TEST(MarkingLedger, ReadsOnlyWellFormedRows) {
    // A row is a path, one tab and a number that fits 32 bits. 4294967296 is one too many, and a
    // minus sign, a leading space or a second tab also drop the row. A plus sign, a carriage
    // return before the line feed, an empty path and a last line without a line feed are accepted.
    const std::string text =
        "/Users/alice/.local/share/claude/versions/2.0.14\t20\n"
        "/a\t+20\r\n"
        "/b\t-5\n"
        "/c no tab 20\n"
        "/d\t4294967296\n"
        "/e\t 20\n"
        "\t7\n"
        "/f\t21\t3\n"
        "/g\t30";
    EXPECT_EQ(marking::parse_ledger(text), (std::vector<LedgerRow>{
                                                {"/Users/alice/.local/share/claude/versions/2.0.14", 20},
                                                {"/a", 20},
                                                {"", 7},
                                                {"/g", 30},
                                            }));
    // The writer ends each row with a line feed. A space in a path needs no escape because the tab
    // is the separator, and group 0 is a valid value.
    EXPECT_EQ(marking::ledger_text({{"/a", 20}, {"/b c", 0}}), "/a\t20\n/b c\t0\n");

    TempDir t;
    Sys s = make_sys(t.path(), false);
    // A missing ledger and an unreadable one both give no rows instead of an error.
    EXPECT_TRUE(marking::read_ledger(s, main_layout()).empty());
    spit(t / "Library/Application Support/Brenmoor/main/marked.tsv", "/a\t\xff\n");  // not UTF-8
    EXPECT_TRUE(marking::read_ledger(s, main_layout()).empty());
}

TEST(MarkingFixture, MarkAgainAndUnmark) {
    TempDir t;
    const std::string h = kHome;
    const std::string exe = h + "/.local/share/claude/versions/2.0.14";
    const std::string plain = h + "/.local/share/claude/versions/2.0.13";
    put(t, exe);
    // Content without a signature is listed apart from failures and must keep its mode and group.
    put(t, plain, "no signature here");
    Sys s = make_sys(t.path(), false);
    const Layout layout = main_layout();
    const fs::path disk_exe = t.path() / exe.substr(1);

    auto first = marking::mark_all(s, layout, kInstallGid);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->marked, std::vector<fs::path>{exe});
    EXPECT_EQ(first->unsigned_, std::vector<fs::path>{plain});
    EXPECT_TRUE(first->failed.empty());
    // 02755 is the old 0755 plus the setgid bit 02000; the other bits must not change.
    EXPECT_EQ(mode_of(disk_exe), 02755u);
    EXPECT_EQ(slurp(disk_exe.string() + ".vastel-fixture-gid"), "701");
    EXPECT_EQ(mode_of(t.path() / plain.substr(1)), 0755u);
    EXPECT_FALSE(fs::exists(t.path() / (plain.substr(1) + ".vastel-fixture-gid")));
    const std::string ledger_disk = (t.path() / kLedger.relative_path()).string();
    // The row holds the group from before the mark. There was no side file then, so it is the
    // group of the file on disk, which is the group the test runs with.
    const std::string first_ledger = exe + "\t" + std::to_string(::getegid()) + "\n";
    EXPECT_EQ(slurp(ledger_disk), first_ledger);
    EXPECT_EQ(mode_of(ledger_disk), 0600u);
    EXPECT_EQ(vorlo::testing::ledger_owner(s.fs("/"), kLedger), std::optional<std::string>("root:wheel"));
    // Taking the steps also clears them, which lets the second run below be checked for having
    // none.
    EXPECT_EQ(s.take_steps(), std::vector<std::string>{"marked 1 Claude executable(s) with the isolation group (setgid)"});

    // A second run finds it marked: nothing marked, the ledger untouched.
    auto second = marking::mark_all(s, layout, kInstallGid);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->marked.empty());
    EXPECT_EQ(second->unsigned_, std::vector<fs::path>{plain});
    EXPECT_TRUE(s.take_steps().empty());

    // Claude replaced the file (a fresh group): marked again, first gid kept.
    fs::remove(disk_exe.string() + ".vastel-fixture-gid");
    // Writing the file again with mode 0755 removes the setgid bit, and the side file is already
    // gone, so nothing of the mark is left.
    put(t, exe);
    ASSERT_TRUE(s.set_group(exe, 20));
    auto third = marking::mark_all(s, layout, kInstallGid);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->marked, std::vector<fs::path>{exe});
    // The file had group 20 just before this run, yet the ledger keeps the first recorded group.
    // An existing row wins over a later reading.
    EXPECT_EQ(slurp(ledger_disk), first_ledger);
    s.take_steps();

    // A marked file whose group changed since is left alone by the unmark.
    const std::string other = h + "/.local/share/claude/versions/2.0.15";
    // This file has the setgid bit but group 702, while the install's group is 701. The bit alone
    // must not be enough for an unmark.
    put(t, other, kSignedExe, 02755);
    ASSERT_TRUE(s.set_group(other, 702));

    auto count = marking::unmark_all(s, layout, kInstallGid);
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(mode_of(disk_exe), 0755u);
    EXPECT_FALSE(fs::exists(disk_exe.string() + ".vastel-fixture-gid"));
    // The ledger is deleted once its files are restored, so a later install starts with fresh
    // rows.
    EXPECT_FALSE(fs::exists(ledger_disk));
    EXPECT_EQ(mode_of(t.path() / other.substr(1)), 02755u);
    EXPECT_EQ(s.file_group(other), std::optional<std::uint32_t>(702));
    EXPECT_EQ(s.take_steps(), std::vector<std::string>{"restored the original group of 1 Claude executable(s)"});

    // Nothing left: no count, no step.
    auto again = marking::unmark_all(s, layout, kInstallGid);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_TRUE(s.steps().empty());
}

TEST(MarkingFixture, NothingInstalledWritesNothing) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    auto r = marking::mark_all(s, main_layout(), kInstallGid);
    ASSERT_TRUE(r);
    // An empty report and no state folder: with no targets there is no reason to create the
    // ledger.
    EXPECT_EQ(*r, MarkReport{});
    EXPECT_FALSE(fs::exists(t / "Library"));
    EXPECT_TRUE(s.steps().empty());
}

TEST(MarkingFixture, LedgerThatCannotBeWrittenFailsTheCallAndMarksNothing) {
    TempDir t;
    const std::string exe = std::string(kHome) + "/.local/share/claude/versions/2.0.14";
    put(t, exe);
    // The state folder is a file: it cannot be ensured.
    spit(t / "Library/Application Support/Brenmoor/main", "in the way");
    Sys s = make_sys(t.path(), false);
    auto r = marking::mark_all(s, main_layout(), kInstallGid);
    // The ledger problem fails the whole call instead of being listed under failed, and it does so
    // before an executable is touched.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "PATH_UNSAFE_SYMLINK");
    // Not marked, so no group is lost that the ledger could not keep.
    EXPECT_EQ(mode_of(t.path() / exe.substr(1)), 0755u);
    EXPECT_FALSE(fs::exists(t.path() / (exe.substr(1) + ".vastel-fixture-gid")));
    EXPECT_TRUE(s.steps().empty());
}

TEST(MarkingFixture, NameThatWouldBendTheLedgerIsMarkedButNotRecorded) {
    TempDir t;
    const std::string h = kHome;
    // Written as a row, this name would split in two: ".../versions/x" with group 0, then "2.0.99"
    // with the real group. An unmark could then give group 0 to a different file.
    const std::string odd = h + "/.local/share/claude/versions/x\t0\n2.0.99";
    put(t, odd);
    put(t, h + "/.local/share/claude/versions/2.0.14");
    Sys s = make_sys(t.path(), false);
    auto r = marking::mark_all(s, main_layout(), kInstallGid);
    ASSERT_TRUE(r);
    // Both files are marked, while the ledger check below finds just the ordinary name.
    EXPECT_EQ(r->marked.size(), 2u);
    EXPECT_EQ(marking::read_ledger(s, main_layout()),
              (std::vector<LedgerRow>{{h + "/.local/share/claude/versions/2.0.14", static_cast<std::uint32_t>(::getegid())}}));
}

// Without a ledger row the user's primary group is given back; shown by the
// plan on a real temp home.
TEST(MarkingDryRun, UnmarkWithoutRowGivesThePrimaryGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "group changes need root";
    TempDir t;
    const fs::path exe = t / "home/.local/share/claude/versions/2.0.14";
    spit(exe, kSignedExe);
    // The group is set before the mode because chown can clear the setgid bit.
    ASSERT_EQ(::chown(exe.c_str(), 0, kInstallGid), 0);
    ASSERT_EQ(::chmod(exe.c_str(), 02750), 0);
    // No fixture root, so the paths are real ones in the temp folder. The last number, 20, is the
    // user's primary group and the fallback when the ledger has no row.
    Sys s = make_sys(std::nullopt, true, SysUser{"alice", (t / "home").string(), 501, 20});
    auto count = marking::unmark_all(s, main_layout((t / "home").string()), kInstallGid);
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, 1u);
    // The setgid bit is cleared first (02750 becomes 0750) and the group changed second, so the
    // file is never setgid for the user's own group.
    EXPECT_EQ(s.steps(), (std::vector<std::string>{"chmod 0750 " + exe.string(), "chgrp 20 " + exe.string(),
                                                   "restored the original group of 1 Claude executable(s)"}));
    // The mode is unchanged on disk, so the steps above were planned and counted but not carried
    // out.
    EXPECT_EQ(mode_of(exe), 02750u);
}

TEST(MarkingOfficialLink, TargetRule) {
    const fs::path versions = "/Users/alice/.local/share/claude/versions";
    const fs::path mapped = "/tmp/root/Users/alice/.local/share/claude/versions";
    struct Case {
        fs::path target;
        bool want;
    };
    // A relative target is resolved from the link's folder, ~/.local/bin: "../share" leads to
    // ~/.local/share, while "share" would stay inside bin. The match is by whole components, so
    // "versions-old" fails although it starts with "versions". Both the real and the mapped folder
    // are accepted, and a doubled slash does no harm.
    const Case cases[] = {
        {"/Users/alice/.local/share/claude/versions/2.0.14", true},
        {"/Users/alice//.local/share/claude/versions/2.0.14", true},
        {"/tmp/root/Users/alice/.local/share/claude/versions/2.0.14", true},
        {"../share/claude/versions/2.0.14", true},
        {"../share/claude/versions", true},
        {"/Users/alice/.local/share/claude/versions-old/2.0.14", false},
        {"/opt/claude/versions/2.0.14", false},
        {"share/claude/versions/2.0.14", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(marking::official_link_target_ok(c.target, versions, mapped), c.want) << c.target;
}

TEST(MarkingOfficialLink, LeftAloneWhenNotAnUnreadableLink) {
    TempDir t;
    const std::string h = kHome;
    Sys s = make_sys(t.path(), false);
    EXPECT_FALSE(marking::repair_official_symlink(s, main_layout()));  // missing
    put(t, h + "/.local/bin/claude");                                // a file, not a link
    EXPECT_FALSE(marking::repair_official_symlink(s, main_layout()));
    // create_symlink fails when the name is taken, so the plain file has to go first.
    fs::remove(t.path() / (h.substr(1) + "/.local/bin/claude"));
    put(t, h + "/.local/share/claude/versions/2.0.14");
    fs::create_symlink("../share/claude/versions/2.0.14", t.path() / (h.substr(1) + "/.local/bin/claude"));
#if !defined(__APPLE__)
    // macOS gives a link its own mode, reduced by the umask, so the result there would depend on
    // the environment of the test run.
    EXPECT_FALSE(marking::repair_official_symlink(s, main_layout()));  // links are 0777 here
#endif
    EXPECT_TRUE(s.steps().empty());
}
