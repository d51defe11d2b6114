/*
 * Checks the launchd half of an install on temporary roots: the property list text, the order of
 * launchctl calls, and the files, modes, owners and job entry that installing and removing leave.
 * Files are reached through s.fs, which maps a real path into the root, while the job entry and
 * the command log sit under .vastel-fixture and are read from the root directly. load_job is
 * driven alone with a recording callback, and install_daemon with a whole Sys; both are held to
 * the same literal command lines, so a change of order shows in both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/plist.hpp"
#include "daemon-macos/install/launchd.hpp"
#include "install_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

const fs::path kPlist = "/Library/LaunchDaemons/app.brenmoor.daemon.plist";
const fs::path kProgram = "/usr/local/libexec/brenmoor/vasteld";
// Relative to the fixture root, unlike the two real paths above, so it is joined with root and not
// passed through s.fs.
const char* kJobKey = ".vastel-fixture/launchd/app.brenmoor.daemon";
const char* kBootout = "/bin/launchctl bootout system/app.brenmoor.daemon";
const char* kBootstrap = "/bin/launchctl bootstrap system /Library/LaunchDaemons/app.brenmoor.daemon.plist";
const char* kKickstart = "/bin/launchctl kickstart -k system/app.brenmoor.daemon";

// The separator goes before each argument once the line holds text, so {"a", "b"} gives "a b" with
// no space at either end, ready to compare with the command constants.
std::string joined(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return line;
}

}  // namespace

TEST(LaunchdPlist, MainByteForByte) {
    const std::string want = slurp(fs::path(VORLO_TEST_DATA_DIR) / "main.plist");
    // Stops on an empty expected text, since comparing against it would say nothing about the real
    // content.
    ASSERT_FALSE(want.empty());
    const std::string text = launchd::plist_text(layout_of());
    EXPECT_EQ(text, want);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
    // A second call must give the same bytes, so nothing that varies between calls may enter the
    // text.
    EXPECT_EQ(launchd::plist_text(layout_of()), text);

    // What launchd reads from it.
    auto v = plist::parse(text);
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_NE(v->find("Umask"), nullptr);
    // 022 is octal, 18 in decimal. It takes write permission from group and others, so a file the
    // daemon creates with 0666 ends up 0644.
    EXPECT_EQ(*v->find("Umask")->integer(), 022);
    const auto* args = v->find("ProgramArguments")->array();
    ASSERT_NE(args, nullptr);
    // The size is asserted before the fourth argument, the install id, is indexed below.
    ASSERT_EQ(args->size(), 4u);
    EXPECT_EQ(*(*args)[3].string(), "main");
}

TEST(LaunchdPlist, XmlEscape) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"main", "main"},
        {"a&b", "a&amp;b"},
        {"<x>", "&lt;x&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's", "it's"},
        {"&lt;", "&amp;lt;"},
        {"", ""},
    };
    // The ampersand must not be replaced after the other characters: "<x>" would turn into
    // "&lt;x&gt;" and then into "&amp;lt;x&amp;gt;". Input that already looks escaped is escaped
    // once more, and the apostrophe stays as it is.
    for (const auto& c : cases) EXPECT_EQ(launchd::xml_escape(c.in), c.out) << c.in;
}

TEST(LaunchdLoad, BootstrapThenOneKickstart) {
    struct Case {
        const char* name;
        bool bootout_ok, bootstrap_ok, kickstart_ok;
        std::vector<std::string> commands;
        bool loaded;
    } cases[] = {
        {"bootstrap loads", true, true, false, {kBootout, kBootstrap}, true},
        {"a failed bootout is ignored", false, true, false, {kBootout, kBootstrap}, true},
        {"kickstart after a refused bootstrap", true, false, true, {kBootout, kBootstrap, kKickstart}, true},
        {"both refused", true, false, false, {kBootout, kBootstrap, kKickstart}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ran;
        // The callback stands in for running a command: it records the full line and answers by
        // argv[1], the launchctl subcommand. Rows one and two set kickstart_ok to false and still
        // load, which shows that kickstart is not consulted once bootstrap succeeds.
        auto r = launchd::load_job([&](const std::vector<std::string>& argv) {
            ran.push_back(joined(argv));
            if (argv[1] == "bootout") return c.bootout_ok;
            if (argv[1] == "bootstrap") return c.bootstrap_ok;
            return c.kickstart_ok;
        });
        EXPECT_EQ(ran, c.commands);
        if (c.loaded) {
            EXPECT_TRUE(r.ok()) << r.error().display();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), Fail("DAEMON_LOAD_FAILED", "system/app.brenmoor.daemon"));
        }
    }
}

TEST(LaunchdInstall, FixtureWritesLoadsAndRemoves) {
    TempDir root, src;
    spit(src / "vasteld", "daemon program");
    Sys s = make_sys(root.path(), false);
    // The negative answer first, so that the later true is known to come from the install.
    EXPECT_FALSE(launchd::daemon_loaded(s));
    ASSERT_TRUE(launchd::install_daemon(s, layout_of(), src / "vasteld").ok());

    EXPECT_EQ(slurp(s.fs(kPlist)), launchd::plist_text(layout_of()));
    EXPECT_EQ(mode_of(s.fs(kPlist)), 0644u);
    // Ownership is looked up by real path in the fixture's ledger, not read from the file on disk.
    EXPECT_EQ(vorlo::testing::ledger_owner(s.fs("/"), kPlist), "root:wheel");
    EXPECT_EQ(slurp(s.fs(kProgram)), "daemon program");
    EXPECT_EQ(mode_of(s.fs(kProgram)), 0755u);
    EXPECT_EQ(vorlo::testing::ledger_owner(s.fs("/"), kProgram), "root:wheel");
    // The bootout comes first even on a fresh root where no job was loaded; its outcome does not
    // decide the load.
    EXPECT_EQ(slurp(root / ".vastel-fixture/commands.log"), std::string(kBootout) + "\n" + kBootstrap + "\n");
    EXPECT_TRUE(fs::exists(root / kJobKey));
    EXPECT_EQ(s.take_steps(), std::vector<std::string>{"LaunchDaemon app.brenmoor.daemon installed and loaded"});
    EXPECT_TRUE(launchd::daemon_loaded(s));

    ASSERT_TRUE(launchd::remove_daemon(s).ok());
    EXPECT_FALSE(fs::exists(s.fs(kPlist)));
    EXPECT_FALSE(fs::exists(s.fs(kProgram)));
    EXPECT_FALSE(fs::exists(root / kJobKey));
    EXPECT_FALSE(launchd::daemon_loaded(s));
    // The log only grows, so the whole history is compared: removal adds one bootout and nothing
    // else.
    EXPECT_EQ(slurp(root / ".vastel-fixture/commands.log"),
              std::string(kBootout) + "\n" + kBootstrap + "\n" + kBootout + "\n");
}

TEST(LaunchdInstall, WithoutProgramOnlyThePropertyList) {
    TempDir root;
    Sys s = make_sys(root.path(), false);
    spit(s.fs(kProgram), "older daemon");
    ASSERT_TRUE(launchd::install_daemon(s, layout_of(), std::nullopt).ok());
    EXPECT_EQ(slurp(s.fs(kProgram)), "older daemon");
    // No ledger entry means the older program was not written again with the same bytes; it was
    // left alone.
    EXPECT_FALSE(vorlo::testing::ledger_owner(s.fs("/"), kProgram).has_value());
    EXPECT_TRUE(launchd::daemon_loaded(s));

    // The running daemon removes its files; its job stays until it unloads itself.
    ASSERT_TRUE(launchd::remove_daemon_files(s).ok());
    EXPECT_FALSE(fs::exists(s.fs(kPlist)));
    EXPECT_FALSE(fs::exists(s.fs(kProgram)));
    // Still the two lines of the install: removing only the files adds no bootout.
    EXPECT_EQ(slurp(root / ".vastel-fixture/commands.log"), std::string(kBootout) + "\n" + kBootstrap + "\n");
}

TEST(LaunchdInstall, MissingProgramSourceFails) {
    TempDir root, src;
    Sys s = make_sys(root.path(), false);
    auto r = launchd::install_daemon(s, layout_of(), src / "vasteld");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "PAYLOAD_READ_FAILED");
    // Neither a property list nor a command log exists, so the program source has to be read
    // before the job is written or launchctl runs. Otherwise a job could be left pointing at a
    // program that was not installed.
    EXPECT_FALSE(fs::exists(s.fs(kPlist)));
    EXPECT_FALSE(fs::exists(root / ".vastel-fixture/commands.log"));
}

TEST(LaunchdLoaded, FixtureNeedsKeyAndFile) {
    struct Case {
        bool key, file, loaded;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const auto& c : cases) {
        TempDir root;
        Sys s = make_sys(root.path(), false);
        // An empty entry is enough, because its presence counts and not its content.
        if (c.key) spit(root / kJobKey, "");
        if (c.file) spit(s.fs(kPlist), "x");
        EXPECT_EQ(launchd::daemon_loaded(s), c.loaded) << c.key << c.file;
    }
}

TEST(LaunchdInstall, DryRunPlansAndChangesNothing) {
    TempDir root, src;
    spit(src / "vasteld", "daemon program");
    Sys s = make_sys(root.path(), true);
    ASSERT_TRUE(launchd::install_daemon(s, layout_of(), src / "vasteld").ok());
    // The plan keeps the order of a real run: each folder before the file in it, and the program
    // before the job that starts it. Commands appear as "run" steps here and not in the command
    // log.
    EXPECT_EQ(s.take_steps(), (std::vector<std::string>{
                                  "mkdir /usr/local/libexec/brenmoor (0755 root:wheel)",
                                  "write /usr/local/libexec/brenmoor/vasteld (0755 root:wheel)",
                                  "mkdir /Library/LaunchDaemons (0755 root:wheel)",
                                  "write /Library/LaunchDaemons/app.brenmoor.daemon.plist (0644 root:wheel)",
                                  std::string("run ") + kBootout,
                                  std::string("run ") + kBootstrap,
                                  "LaunchDaemon app.brenmoor.daemon installed and loaded",
                              }));
    EXPECT_FALSE(fs::exists(root / "Library"));
    EXPECT_FALSE(fs::exists(root / ".vastel-fixture"));
}
