/*
 * Checks what scan_configs finds around a home: hosts file entries, launch agents, claude programs
 * on the search path and keychain items. Each test lays out files in a ScanFixture, adjusts the
 * ScanContext it hands out, and compares the findings as lines of text. Small shell scripts made
 * by fx.tool() take the place of plutil, security and claude, and fx.runs() gives the arguments
 * they were called with, so a test can also show that a program was not run. The two flags of
 * fx.context() ask for a full scan and say whether the home is the user's own; both decide which
 * programs may run.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "backend/config_scan.hpp"
#include "scan_fixture.hpp"

namespace vorlo::health_scan {
namespace {

namespace fs = std::filesystem;
using test::ScanFixture;
using test::show;
using V = std::vector<std::string>;

// One text line per entry lets a test compare the whole list at once, order included.
std::vector<std::string> show_hosts(const std::vector<HostsEntry>& list) {
    V out;
    for (const auto& h : list) out.push_back(h.file + " | " + h.host + " | " + h.ip + " | " + std::to_string(h.line));
    return out;
}

// The names are joined in the order the scan gave them, as in "ALL_PROXY,ANTHROPIC_BASE_URL |
// ours". A row without the suffix therefore also checks that `ours` is false.
std::vector<std::string> show_items(const std::vector<LaunchItem>& list) {
    V out;
    for (const auto& i : list) {
        std::string names;
        for (const auto& n : i.changes) names += (names.empty() ? "" : ",") + n;
        out.push_back(i.path + " | " + names + (i.ours ? " | ours" : ""));
    }
    return out;
}

// A missing version shows as "-", and a program found outside the search path ends in "off path".
std::vector<std::string> show_claudes(const std::vector<PathClaude>& list) {
    V out;
    for (const auto& c : list)
        out.push_back(c.path + " -> " + c.target + " | " + c.version.value_or("-") + (c.on_path ? "" : " | off path"));
    return out;
}

TEST(Hosts, ClaudeDomainsAndTheirSubdomains) {
    ScanFixture fx;
    auto ctx = fx.context();
    vorlo::testing::spit(ctx.hosts_file,
                         "127.0.0.1 localhost\n"
                         "1.2.3.4 API.Anthropic.com # x\n"
                         "5.6.7.8\tnotanthropic.com claude.ai  www.claude.com\n"
                         "# 9.9.9.9 claude.ai\n"
                         "9.9.9.9\n"
                         "::1 claude.com.evil anthropic.com#c\n");
    auto f = scan_configs(ctx);
    const auto file = ctx.hosts_file.string();
    EXPECT_EQ(show_hosts(f.hosts_entries),
              (V{file + " | api.anthropic.com | 1.2.3.4 | 2", file + " | claude.ai | 5.6.7.8 | 3",
                 file + " | www.claude.com | 5.6.7.8 | 3", file + " | anthropic.com | ::1 | 6"}));
}

TEST(LaunchAgents, AgentsThatSetVariables) {
    ScanFixture fx;
    auto ctx = fx.context();
    const auto user = fx.home / "Library/LaunchAgents";
    vorlo::testing::spit(user / "a.plist", "<dict><key>HTTPS_PROXY</key><string>http://a</string></dict>");
    vorlo::testing::spit(user / "b.plist", "<string>no_proxy=localhost</string>");
    vorlo::testing::spit(user / "app.brenmoor.x.plist", "ANTHROPIC_BASE_URL=https://x ALL_PROXY=y");
    vorlo::testing::spit(user / "c.plist", std::string("bplist00\x01\x02", 10));
    vorlo::testing::spit(user / "com.harrowvane.rc.plist", "<key>HTTP_PROXY</key>");  // a leftover
    vorlo::testing::spit(user / "d.txt", "<key>HTTP_PROXY</key>");
    vorlo::testing::spit(ctx.system_launch_agents / "s.plist", "launchctl setenv http_proxy x");
    // Were this script run, c.plist would turn up among the items with ALL_PROXY instead of among
    // the unread files.
    ctx.plutil = fx.tool("plutil", "echo '<key>ALL_PROXY</key>'\n");

    auto f = scan_configs(ctx);
    const auto leftover = (user / "com.harrowvane.rc.plist").string();
    // Stops the test here if the count is wrong, since the next lines index the first element.
    ASSERT_EQ(f.residue.size(), 1u);
    EXPECT_EQ(f.residue[0].path, leftover);
    EXPECT_EQ(f.residue[0].what, "v5");
    EXPECT_EQ(show_items(f.launch_items),
              (V{(user / "a.plist").string() + " | HTTPS_PROXY",
                 (user / "app.brenmoor.x.plist").string() + " | ALL_PROXY,ANTHROPIC_BASE_URL | ours",
                 (ctx.system_launch_agents / "s.plist").string() + " | http_proxy"}));
    EXPECT_EQ(show(f.not_observable), V{(user / "c.plist").string() + " (binary plist) | row 1"});
    EXPECT_EQ(fx.runs("plutil"), "");  // not the home's owner
}

// Enough agents that their reads are shared among threads: the findings
// come out in the folder's order all the same.
TEST(LaunchAgents, ManyAgentsGiveTheirFindingsInTheFoldersOrder) {
    ScanFixture fx;
    auto ctx = fx.context();
    const auto user = fx.home / "Library/LaunchAgents";
    V items, unreadable;
    for (int i = 0; i < 500; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "agent-%03d.plist", i);
        const auto path = user / name;
        // This test comes first, so a number that fits both, such as 10, is a binary file and
        // gives a note but no item.
        if (i % 7 == 3) {
            vorlo::testing::spit(path, std::string("bplist00\x01\x02", 10));
            unreadable.push_back(path.string() + " (binary plist) | row 1");
        } else if (i % 5 == 0) {
            vorlo::testing::spit(path, "<key>HTTPS_PROXY</key>");
            items.push_back(path.string() + " | HTTPS_PROXY");
        } else {
            vorlo::testing::spit(path, "<dict/>");
        }
    }
    auto f = scan_configs(ctx);
    EXPECT_EQ(show_items(f.launch_items), items);
    EXPECT_EQ(show(f.not_observable), unreadable);
}

// A name counts in three forms: a complete key element, after setenv, or right before "=". Only
// the key form needs both ends to fit: setenv HTTPS_PROXYZ still gives HTTPS_PROXY, and
// XALL_PROXY=1 gives ALL_PROXY. Names come in a fixed order and once each, however often and
// wherever they stand in the text.
TEST(LaunchAgents, ChangesOfOneTextInTableOrder) {
    struct Case {
        std::string text;
        std::string want;  // the names, comma-separated; empty: not listed
    };
    const Case cases[] = {
        {"", ""},
        {"<key>HTTP_PROXY</key>", "HTTP_PROXY"},
        {"<key>HTTP_PROXYX</key><key>HTTP_PROXY", ""},
        {"launchctl setenv http_proxy x", "http_proxy"},
        {"setenv HTTPS_PROXYZ", "HTTPS_PROXY"},
        {"XALL_PROXY=1", "ALL_PROXY"},
        {"ANTHROPIC_API_KEY alone, =ANTHROPIC_API_KEY", ""},
        {"https_proxy=a HTTPS_PROXY=b https_proxy=c", "HTTPS_PROXY,https_proxy"},
        {"<key>CLAUDE_CONFIG_DIR</key> ANTHROPIC_BASE_URL=y setenv ANTHROPIC_AUTH_TOKEN all_proxy=",
         "all_proxy,ANTHROPIC_BASE_URL,ANTHROPIC_AUTH_TOKEN,CLAUDE_CONFIG_DIR"},
        {"=", ""},
        {"<key>", ""},
    };
    ScanFixture fx;
    auto ctx = fx.context();
    const auto user = fx.home / "Library/LaunchAgents";
    V want;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Two digits, so the folder's order is the table's.
        const auto file = user / ("c" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".plist");
        vorlo::testing::spit(file, cases[i].text);
        // An agent that sets nothing gets no item at all, so five of the eleven cases add no row.
        if (!cases[i].want.empty()) want.push_back(file.string() + " | " + cases[i].want);
    }
    EXPECT_EQ(show_items(scan_configs(ctx).launch_items), want);
}

TEST(LaunchAgents, BinaryListsConvertedAsTheOwner) {
    ScanFixture fx;
    auto ctx = fx.context(false, true);
    const auto user = fx.home / "Library/LaunchAgents";
    vorlo::testing::spit(user / "c.plist", "bplist00");
    vorlo::testing::spit(user / "d.plist", "bplist00 fails");
    // The fifth argument is the file's path, after -convert xml1 -o -, so the script fails for
    // d.plist alone.
    ctx.plutil = fx.tool("plutil", "case \"$5\" in *d.plist) exit 1;; esac\necho '<key>ALL_PROXY</key>'\n");
    // As the owner the scan asks the keychain too. Without this script two more notes would join
    // the one expected below.
    ctx.security = fx.tool("security", "exit 44\n");
    auto f = scan_configs(ctx);
    EXPECT_EQ(show_items(f.launch_items), V{(user / "c.plist").string() + " | ALL_PROXY"});
    EXPECT_EQ(show(f.not_observable), V{(user / "d.plist").string() + " (binary plist) | row 1"});
    // With "-o -" plutil writes to its standard output, so the user's own list is not rewritten.
    // Each file is tried once, the failing one included.
    EXPECT_EQ(fx.runs("plutil"), "-convert xml1 -o - " + (user / "c.plist").string() + "\n" +
                                     "-convert xml1 -o - " + (user / "d.plist").string() + "\n");
}

TEST(LaunchAgents, UnlistableFolderIsUnread) {
    ScanFixture fx;
    auto ctx = fx.context();
    // A plain file stands where the folder belongs, so it can't be listed. That has to show as a
    // note and not pass for an empty folder.
    vorlo::testing::spit(ctx.system_launch_agents, "a file");
    auto f = scan_configs(ctx);
    EXPECT_EQ(show(f.not_observable), V{ctx.system_launch_agents.string() + " (not a directory) | row 1"});
}

// Sets up one program reached by several ways: a script in `one`, a link to it in `two`, and a
// separate version linked from .local/bin, which is not on the search path. `fx` must stay the
// first member, as `one` and `two` are built from its folder.
class SearchPath : public ::testing::Test {
protected:
    ScanFixture fx;
    fs::path one = fx.tmp / "one", two = fx.tmp / "two";

    void SetUp() override {
        fx.tool("claude", "echo 'Claude Code 2.1.0 (build 7)'\n", one);
        fs::create_directories(two);
        fs::create_symlink(one / "claude", two / "claude");
        // The file is empty and can't report a version, so 2.0.5 can only come from its name.
        vorlo::testing::spit(fx.home / ".local/share/claude/versions/2.0.5", "");
        fs::create_directories(fx.home / ".local/bin");
        fs::create_symlink(fx.home / ".local/share/claude/versions/2.0.5", fx.home / ".local/bin/claude");
        fs::create_directories(fx.tmp / "three/claude");  // a folder is no program
    }
    ScanContext context(bool full, bool matches) {
        auto ctx = fx.context(full, matches);
        // The last entry is `one` again with a slash at its end. It must add no second row, so
        // these four folders give two programs.
        ctx.path_dirs = {one, two, fx.tmp / "three", one.string() + "/"};
        return ctx;
    }
};

TEST_F(SearchPath, OneProgramThroughTwoFoldersRunsOnce) {
    auto f = scan_configs(context(true, true));
    const auto target = (one / "claude").string();
    EXPECT_EQ(show_claudes(f.path_claudes),
              (V{target + " -> " + target + " | 2.1.0", (two / "claude").string() + " -> " + target + " | 2.1.0",
                 fx.file(".local/bin/claude") + " -> " + fx.file(".local/share/claude/versions/2.0.5") +
                     " | 2.0.5 | off path"}));
    // Both rows on the search path lead to the same target, so a single run gives the version for
    // both.
    EXPECT_EQ(fx.runs("claude"), "--version\n");
}

TEST_F(SearchPath, NoVersionRunUnlessAFullScanAsTheOwner) {
    // Each round lacks one of the two conditions, so neither is enough by itself.
    for (auto [full, matches] : {std::pair{false, true}, std::pair{true, false}}) {
        auto f = scan_configs(context(full, matches));
        ASSERT_EQ(f.path_claudes.size(), 3u);
        EXPECT_EQ(f.path_claudes[0].version, std::nullopt);
        // This version is known even here because it needs no run.
        EXPECT_EQ(f.path_claudes[2].version, "2.0.5");
    }
    EXPECT_EQ(fx.runs("claude"), "");
}

TEST(Keychain, ItemsAskedOnlyAsTheOwner) {
    ScanFixture fx;
    auto ctx = fx.context(false, true);
    auto f = scan_configs(ctx);  // no security program here
    // When the program can't be run, each item asked for leaves its own note, so a failed question
    // is not taken for a missing item.
    EXPECT_EQ(show(f.not_observable),
              (V{"security find-generic-password -s Claude Code-credentials | row 2",
                 "security find-generic-password -s Claude Safe Storage | row 2"}));
    EXPECT_FALSE(f.credential_extras.signed_in);

    // The third argument is the item's name: the script succeeds for the first item and exits with
    // 44 for the other, which counts as not found and leaves no note.
    ctx.security = fx.tool("security", "[ \"$3\" = 'Claude Code-credentials' ] || exit 44\n");
    f = scan_configs(ctx);
    EXPECT_TRUE(f.not_observable.empty());
    EXPECT_EQ(f.credential_extras.keychain_items, V{"Claude Code-credentials"});
    EXPECT_TRUE(f.credential_extras.signed_in);
    EXPECT_EQ(fx.runs("security"), "find-generic-password -s Claude Code-credentials\n"
                                   "find-generic-password -s Claude Safe Storage\n");

    ctx.home_matches = false;
    // With the keychain closed to the scan, this file alone makes signed_in true; an empty object
    // in it is enough.
    fx.write(".claude/.credentials.json", "{}");
    f = scan_configs(ctx);
    EXPECT_TRUE(f.credential_extras.keychain_items.empty());
    EXPECT_TRUE(f.credential_extras.signed_in);
    // The log runs on across scans, so the same two lines as before show that the last scan asked
    // nothing.
    EXPECT_EQ(fx.runs("security"), "find-generic-password -s Claude Code-credentials\n"
                                   "find-generic-password -s Claude Safe Storage\n");
}

}  // namespace
}  // namespace vorlo::health_scan
