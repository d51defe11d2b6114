// "uninstall.run" through the dispatcher: the confirm gate, the daemon's own
// uninstall, the privileged fallback through a stand-in daemon program
// whenever anything of the install is still seen, and the app's clean-up of
// its data folder, its settings and Desktop backups, with what it kept.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "install_rig.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;
using testing::InstallRig;

// Written without a leading slash, like the paths in kTraces: a std::filesystem join with an
// absolute right side drops the left, and the tests would then write to the real system folders
// instead of below the fake root.
const char* const kPlist = "Library/LaunchDaemons/app.brenmoor.daemon.plist";
// The data folder's files either choice removes, and what a restore needs,
// which only "delete everything" removes.
const char* const kRemoved[] = {"settings.json",     "exit-cache.json", "install.json", "clean",
                                "shell.json",        "last-report.json", "update-check.json",
                                "updates",           "install.sh"};
// Both stay when backups are kept, but only backup.key is named in the answer's "kept" list, as
// "key". last-thorough.json stays without being mentioned.
const char* const kKept[] = {"last-thorough.json", "backup.key"};
// Joined to the rig's own folder, so it lies beside the fake "root" folder and not below it. The
// tests want the whole folder gone under either choice, not only the package in it.
const char* const kFakeRootUpdates = "home/Library/Application Support/app.brenmoor.desktop/updates";

// What the app can see of the daemon's install, below the fake root, by the
// names a failure's "left" gives them.
struct Trace {
    // Compared with the texts in a failure's "left", so a name here has to be spelled as the app
    // spells it.
    const char* name;
    // take_off removes the parent folder of each path except pf_conf's. No two traces may
    // therefore share a parent, and none may lie below another's, or taking one off would take the
    // other with it.
    const char* path;
};
// The order counts. traces_left reports in this order, and both its result and the app's "left"
// are compared as ordered lists, so the lists in the test cases name the traces in the same
// sequence.
const Trace kTraces[] = {
    {"job", kPlist},
    {"state", "Library/Application Support/Brenmoor/main/install.json"},
    {"anchor", "etc/pf.anchors/com.brenmoor"},
    {"pf_conf", "etc/pf.conf"},
    {"tools", "usr/local/libexec/brenmoor/main/wrap-claude"},
};
// Holds one line that is not the daemon's and one marked block that is. Only the block makes
// pf.conf a trace; the file itself has to outlive an uninstall.
const char* const kPfConf = "scrub-anchor \"com.apple/*\"\n# BEGIN com.brenmoor\nanchor \"com.brenmoor\"\n# END com.brenmoor\n";

// The names are compared through string_view because == on two char pointers would compare
// addresses. For the other traces "x" is enough: the app goes by their being there, so even the
// "state" file need not be valid JSON.
void plant(const InstallRig& r, const Trace& t) {
    testing::spit(r.rig.dir / "root" / t.path, std::string_view(t.name) == "pf_conf" ? kPfConf : "x");
}
void plant_install(const InstallRig& r) {
    for (const auto& t : kTraces) plant(r, t);
}
// A shell line that takes off the traces but those named in `but`: the
// files and folders go, pf.conf loses its block.
std::string take_off(const InstallRig& r, const std::vector<std::string>& but = {}) {
    std::string out;
    for (const auto& t : kTraces) {
        if (std::find(but.begin(), but.end(), t.name) != but.end()) continue;
        const fs::path p = r.rig.dir / "root" / t.path;
        // The quotes are needed for paths with a space, such as "Application Support". The doubled
        // backslash leaves \n for the shell's printf to turn into a line end. The redirect
        // replaces the whole pf.conf, so the marked block is gone while the file remains.
        out += std::string_view(t.name) == "pf_conf" ? "printf 'scrub-anchor x\\n' > '" + p.string() + "'; "
                                                      : "rm -rf '" + p.parent_path().string() + "'; ";
    }
    return out;
}
void take_off_now(const InstallRig& r, const std::vector<std::string>& but = {}) {
    ASSERT_EQ(std::system(take_off(r, but).c_str()), 0);
}
// The test's own look at the disk, kept apart from what the app answers, so that "left" can be
// checked against it.
std::vector<std::string> traces_left(const InstallRig& r) {
    std::vector<std::string> out;
    for (const auto& t : kTraces) {
        const fs::path p = r.rig.dir / "root" / t.path;
        // The existence test comes first, so a missing pf.conf is never read. "# BEGIN" matches a
        // block of any name, which is looser than the app: that one ignores "# BEGIN
        // com.brenmoor.x".
        if (std::string_view(t.name) == "pf_conf" ? fs::exists(p) && testing::slurp(p).find("# BEGIN") != std::string::npos
                                                  : fs::exists(p))
            out.push_back(t.name);
    }
    return out;
}

// Creates everything named in kRemoved and kKept, plus a package in the second updates folder.
// Several tests take "nothing was removed" to mean that app_files_left has the size of kRemoved,
// so a name added there has to be created here too.
void fill_data(const InstallRig& r) {
    const fs::path d = r.rig.data();
    for (const char* f : {"settings.json", "exit-cache.json", "install.json", "shell.json", "last-report.json",
                          "last-thorough.json", "update-check.json", "backup.key", "install.sh"})
        testing::spit(d / f, "{}");
    // "clean" and "updates" are folders in kRemoved. A file inside each makes the clean-up prove
    // that it removes folders that are not empty.
    testing::spit(d / "clean/journal.json", "{}");
    testing::spit(d / "updates/pkg", "x");
    testing::spit(r.rig.dir / kFakeRootUpdates / "Vorlo-9.9.9.pkg", "x");
}

// Looks only for the names in kRemoved, which go under either choice. Empty means the clean-up
// ran, the full count of nine means it did not start; the kKept files depend on the choice and are
// checked on their own.
std::vector<std::string> app_files_left(const InstallRig& r) {
    std::vector<std::string> out;
    for (const char* f : kRemoved)
        if (fs::exists(r.rig.data() / f)) out.push_back(f);
    return out;
}

// A false result is a rejected call, with its JSON in error(). An uninstall that ran but did not
// finish is still a value, with "ok" false inside, so the tests check the result first and its
// content after.
CallResult run(InstallRig& r, json args) { return r.backend->call("uninstall.run", std::move(args)); }

TEST(Uninstall, WithoutConfirmNothingHappens) {
    // Confirm missing, the text "true" and the number 1: only the JSON boolean true opens the
    // gate, with no conversion from values that look like it.
    for (const json& args : {json::object(), json{{"confirm", "true"}}, json{{"confirm", 1}}}) {
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        testing::spit(r.rig.dir / "root" / kPlist, "p");
        r.standin(R"(echo '{"status":"PASS"}')");
        auto got = run(r, args);
        ASSERT_FALSE(got) << args;
        EXPECT_EQ(got.error(), (json{{"code", "CONFIRM_REQUIRED"}})) << args;
        EXPECT_TRUE(r.hooks->events().empty()) << args;
        EXPECT_FALSE(fs::exists(r.args_file())) << args;
        EXPECT_EQ(app_files_left(r).size(), std::size(kRemoved)) << args;
    }
}

// No daemon listens and no trace is planted, so the call goes straight to the clean-up.
// keep_backups is not given, which counts as keeping them.
TEST(Uninstall, CleanUpRemovesTheAppsFilesAndResetsTheState) {
    InstallRig r(install_mode::FakeRoot{});
    fill_data(r);
    // A backup in the home folder, outside the data folder. It has to survive, though the "kept"
    // list below does not name it.
    const fs::path fix_backup = r.rig.dir / "home/.vorlo-backup/fix-1/a";
    testing::spit(fix_backup, "x");
    // A staged exit and the two flags are set against what the end of the test expects, so that
    // the checks on the state show a real reset and not values that were there from the start.
    r.stage();
    r.backend->lock_state()->uninstalled = false;
    r.backend->lock_state()->daemon_up = true;

    auto got = run(r, json{{"confirm", true}});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (json{{"ok", true}, {"kept", {{{"what", "key"}, {"path", (r.rig.data() / "backup.key").string()}}}}}));
    EXPECT_TRUE(app_files_left(r).empty());
    for (const char* f : kKept) EXPECT_TRUE(fs::exists(r.rig.data() / f)) << f;
    EXPECT_FALSE(fs::exists(r.rig.dir / kFakeRootUpdates));
    EXPECT_TRUE(fs::exists(fix_backup));
    // Exactly one call, and it turns autostart off.
    EXPECT_EQ(r.hooks->autostart_calls(), std::vector<bool>{false});
    EXPECT_EQ(r.event_names(), std::vector<std::string>{"state:changed"});
    const json shown = r.hooks->events().back().payload;
    EXPECT_EQ(shown["light"], "off") << shown;
    EXPECT_EQ(shown["detail"], "已恢复原样") << shown;
    {
        // The handle from lock_state lives only inside this block, so it is gone before state.get
        // below needs the state.
        auto s = r.backend->lock_state();
        EXPECT_TRUE(s->uninstalled);
        EXPECT_FALSE(s->daemon_up);
        EXPECT_FALSE(s->staged_exit);
        EXPECT_FALSE(s->exit_cache);
        EXPECT_FALSE(s->cached_state);
    }
    // A page that asks later gets the same text as one that received the event, so the pushed and
    // the stored state agree.
    EXPECT_EQ(r.backend->call("state.get", json::object())->at("detail"), "已恢复原样");
    EXPECT_FALSE(fs::exists(r.args_file())) << "nothing of the install seen, no privileged run";
}

// The settings go from memory as from the disk: an install later in the same
// session starts from the defaults, as the next start would; the pages still
// open keep their language.
TEST(Uninstall, TheSettingsAreForgottenInMemoryToo) {
    // Both choices run, because the settings are forgotten whether or not the backups are kept.
    for (const bool keep : {true, false}) {
        InstallRig r(install_mode::FakeRoot{});
        for (const json& set : {json{{"key", "allow_local_ports"}, {"value", {8080}}},
                                json{{"key", "custom_api_base"}, {"value", "https://api.example"}},
                                json{{"key", "enhanced_protection"}, {"value", true}},
                                json{{"key", "language"}, {"value", "en"}}})
            ASSERT_TRUE(r.backend->call("settings.set", set)) << set;
        // Shows that the values really reached the disk. Without it the last check, that the file
        // is gone, would also pass if it had never been written.
        ASSERT_TRUE(fs::exists(r.rig.data() / "settings.json"));
        ASSERT_TRUE(run(r, json{{"confirm", true}, {"keep_backups", keep}})) << keep;
        // A fresh Settings holds the defaults, and only the language is carried over. The whole
        // JSON is compared, so a setting that outlives the reset fails here even if it is not
        // among the four set above.
        Settings want;
        want.language = Language::En;
        EXPECT_EQ(r.backend->settings(), want.to_json()) << keep;
        EXPECT_EQ(r.backend->call("settings.get", {{"key", "custom_api_base"}})->at("value"), nullptr) << keep;
        EXPECT_EQ(r.backend->call("settings.get", {{"key", "allow_local_ports"}})->at("value"), json::array()) << keep;
        EXPECT_FALSE(fs::exists(r.rig.data() / "settings.json")) << keep;
    }
}

TEST(Uninstall, DesktopBackupsGoOnlyWithTheBooleanFalse) {
    // The second name has nothing between dash and ending and still counts as a backup. In the
    // third, the dash after the escaped bytes also ends the last hex escape, which would otherwise
    // take in any hex digit that follows.
    const char* const removed[] = {"Brenmoor-x.qelbak", "Brenmoor-.qelbak",
                                   "Vorlo-\xE5\xA4\x87\xE4\xBB\xBD-20260305-1430.vlbak"};
    // Near misses: the first lacks the dash after the name, the second has something after the
    // ending. Both the beginning and the end of a name have to match before a file is deleted.
    const char* const kept[] = {"Brenmoor.qelbak", "Brenmoor-x.qelbak.txt", "notes.txt"};
    struct Case {
        json args;
        bool removes;
    };
    // Deleting needs the boolean false. The text "false", a missing value and true all keep the
    // backups, so an argument of the wrong type can never cost the user a file.
    const Case cases[] = {
        {{{"confirm", true}, {"keep_backups", false}}, true},
        {{{"confirm", true}, {"keep_backups", "false"}}, false},
        {{{"confirm", true}}, false},
        {{{"confirm", true}, {"keep_backups", true}}, false},
    };
    for (const auto& c : cases) {
        InstallRig r(install_mode::FakeRoot{});
        const fs::path desk = r.rig.dir / "home/Desktop";
        for (const char* f : removed) testing::spit(desk / f, "x");
        for (const char* f : kept) testing::spit(desk / f, "x");
        // A folder whose name matches the pattern. It stays even when the backups are deleted,
        // since only plain files are taken for archives.
        testing::spit(desk / "Brenmoor-d.qelbak/inner", "x");
        auto got = run(r, c.args);
        ASSERT_TRUE(got) << c.args;
        for (const char* f : removed) EXPECT_EQ(fs::exists(desk / f), !c.removes) << c.args << f;
        for (const char* f : kept) EXPECT_TRUE(fs::exists(desk / f)) << c.args << f;
        EXPECT_TRUE(fs::exists(desk / "Brenmoor-d.qelbak/inner")) << c.args;
        // The archives kept are counted where they are.
        const json kept_list = c.removes ? json::array()
                                         : json{{{"what", "archives"}, {"path", "~/Desktop"}, {"n", std::size(removed)}}};
        // When kept, n is 3, the size of `removed`: the near misses and the folder with a matching
        // name are not counted. fill_data is not called here, so there is no backup.key and no
        // "key" entry.
        EXPECT_EQ(got->at("kept"), kept_list) << c.args;
    }
}

// What each choice's text promises, against the files left and the list the
// done page shows: "keep" leaves every backup and what restoring one needs,
// and says where; "delete everything" leaves nothing of the app's, no
// download a later install would offer at once, and says nothing was kept.
TEST(Uninstall, EachChoiceLeavesWhatItsTextSays) {
    // Two files of one backup folder and one archive on the Desktop. The folder gives a single
    // "fix_backups" entry without a count, while archives are counted one by one.
    const char* const backups[] = {
        "home/Library/Application Support/Brenmoor/backups/20260305-143000/MANIFEST.txt",
        "home/Library/Application Support/Brenmoor/backups/20260305-143000/files/a",
        "home/Desktop/Vorlo-\xE5\xA4\x87\xE4\xBB\xBD-20260305-1430.vlbak",
    };
    for (const bool keep : {true, false}) {
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        for (const char* f : backups) testing::spit(r.rig.dir / f, "x");
        // A file of the user's own next to the archive. Its content is compared at the end, so
        // being replaced would be noticed as well as being deleted.
        testing::spit(r.rig.dir / "home/Desktop/notes.txt", "mine");
        auto got = run(r, json{{"confirm", true}, {"keep_backups", keep}});
        ASSERT_TRUE(got) << keep;
        EXPECT_TRUE(app_files_left(r).empty()) << keep;
        EXPECT_FALSE(fs::exists(r.rig.dir / kFakeRootUpdates)) << keep;
        for (const char* f : kKept) EXPECT_EQ(fs::exists(r.rig.data() / f), keep) << keep << f;
        for (const char* f : backups) EXPECT_EQ(fs::exists(r.rig.dir / f), keep) << keep << f;
        // With everything deleted, the folders themselves have to go too, not just what was in
        // them. When backups are kept, both still hold files and so must stay.
        if (!keep) {
            EXPECT_FALSE(fs::exists(r.rig.data())) << "the data folder itself";
            EXPECT_FALSE(fs::exists(r.rig.dir / "home/Library/Application Support/Brenmoor"));
            EXPECT_EQ(got->at("kept"), json::array());
        } else {
            // The entries come in a fixed order: fix_backups, archives, key. The first two paths
            // are shortened with "~", while the key's path is given in full.
            EXPECT_EQ(got->at("kept"),
                      (json{{{"what", "fix_backups"}, {"path", "~/Library/Application Support/Brenmoor/backups"}},
                            {{"what", "archives"}, {"path", "~/Desktop"}, {"n", 1}},
                            {{"what", "key"}, {"path", (r.rig.data() / "backup.key").string()}}}));
        }
        EXPECT_EQ(testing::slurp(r.rig.dir / "home/Desktop/notes.txt"), "mine") << keep;
    }
}

// Any one piece of the install the app can still see, the property list or
// not, brings the privileged uninstall.
TEST(Uninstall, PrivilegedFallbackWhileAnyOfTheInstallIsSeen) {
    // One trace at a time, each in a new rig, so that every piece is shown to be enough by itself
    // and none hides that another is overlooked.
    for (const auto& trace : kTraces) {
        SCOPED_TRACE(trace.name);
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        plant(r, trace);
        r.standin(take_off(r) + "echo '{\"status\":\"PASS\"}'");
        auto got = run(r, json{{"confirm", true}, {"keep_backups", false}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->dump(), R"({"kept":[],"ok":true})");
        // The password notice comes before the privileged run and the new state after it, so the
        // order of the two is part of the check.
        EXPECT_EQ(r.event_names(), (std::vector<std::string>{"consent:required", "state:changed"}));
        EXPECT_EQ(r.hooks->events()[0].payload,
                  (json{{"kind", "system_password"}, {"text", "请在系统对话框里输入密码"}}));
        const std::string args = testing::slurp(r.args_file());
        // rfind with position 0 can match only at the start, so this is a "begins with" test. The
        // value after --home differs from rig to rig and is left out.
        EXPECT_EQ(args.rfind("uninstall --id main --user alice --home ", 0), 0u) << args;
        EXPECT_NE(args.find("--root " + (r.rig.dir / "root").string()), std::string::npos) << args;
        EXPECT_TRUE(traces_left(r).empty());
        EXPECT_TRUE(app_files_left(r).empty());
    }
    // A pf.conf without the block is no trace.
    InstallRig r(install_mode::FakeRoot{});
    testing::spit(r.rig.dir / "root/etc/pf.conf", "scrub-anchor \"com.apple/*\"\n# BEGIN com.brenmoor.x\n");
    r.standin(R"(echo '{"status":"FAIL"}')");
    ASSERT_TRUE(run(r, json{{"confirm", true}}));
    EXPECT_FALSE(fs::exists(r.args_file()));
}

// Done only when nothing is left: a failed, cancelled or half-done fallback
// leaves the app's files and says what of the install it still sees.
TEST(Uninstall, FailedFallbackLeavesEverythingAndSaysWhatIsLeft) {
    struct Case {
        const char* name;
        std::vector<std::string> taken_off_but;  // the stand-in takes off all but these first
        std::string body;
        std::string answer;
    };
    const std::vector<std::string> all = {"job", "state", "anchor", "pf_conf", "tools"};
    // The cancelled prompt exits with 0 and prints no report, so it is told apart by its text on
    // stderr. "exit 3" gives no report either and becomes NO_REPORT with the exit code. In the
    // last case the disk outweighs a PASS, and detail is null as there is no code to pass on.
    const Case cases[] = {
        {"prompt cancelled", all, "echo 'execution error: User canceled. (-128)' >&2",
         R"({"detail":"USER_CANCELLED","error_code":"PERMISSION_DENIED","left":["job","state","anchor","pf_conf","tools"],"ok":false})"},
        {"FAIL with a code", {"state", "pf_conf"}, R"(echo '{"status":"FAIL","error_code":"X"}')",
         R"({"detail":"X","error_code":"UNINSTALL_INCOMPLETE","left":["state","pf_conf"],"ok":false})"},
        {"FAIL without a code", all, R"(echo '{"status":"FAIL"}')",
         R"({"detail":null,"error_code":"UNINSTALL_INCOMPLETE","left":["job","state","anchor","pf_conf","tools"],"ok":false})"},
        {"no report", {"state"}, "exit 3",
         R"({"detail":"NO_REPORT:exit=3","error_code":"DAEMON_NOT_RUNNING","left":["state"],"ok":false})"},
        {"PASS with something left", {"anchor"}, R"(echo '{"status":"PASS"}')",
         R"({"detail":null,"error_code":"UNINSTALL_INCOMPLETE","left":["anchor"],"ok":false})"},
    };
    for (const auto& c : cases) {
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        plant_install(r);
        // Taking off comes first because a body such as "exit 3" ends the script, and nothing
        // after it would run.
        r.standin(take_off(r, c.taken_off_but) + c.body);
        auto got = run(r, json{{"confirm", true}, {"keep_backups", false}});
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->dump(), c.answer) << c.name;
        EXPECT_EQ(traces_left(r), c.taken_off_but) << c.name;
        // No state:changed follows, and the checks below find files, autostart and the uninstalled
        // flag as they were: after a failed fallback no part of the clean-up is begun.
        EXPECT_EQ(r.event_names(), std::vector<std::string>{"consent:required"}) << c.name;
        EXPECT_EQ(app_files_left(r).size(), std::size(kRemoved)) << c.name;
        EXPECT_TRUE(r.hooks->autostart_calls().empty()) << c.name;
        EXPECT_FALSE(r.backend->lock_state()->uninstalled) << c.name;
    }
}

TEST(Uninstall, UnknownUserIsARejectedCall) {
    InstallRig r(install_mode::FakeRoot{});
    fill_data(r);
    // The property list forces the privileged path, which passes the user's name to the program.
    // With USER unset there is no name, and the call is rejected outright instead of answering
    // with "ok" false and a "left" list.
    testing::spit(r.rig.dir / "root" / kPlist, "p");
    r.standin(R"(echo '{"status":"PASS"}')");
    ::unsetenv("USER");
    auto got = run(r, json{{"confirm", true}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (json{{"code", "DAEMON_NOT_RUNNING"}, {"detail", "USER_UNKNOWN"}}));
    // The notice had already gone out when the name turned out to be missing, so a page can see
    // consent:required without a privileged run after it.
    EXPECT_EQ(r.event_names(), std::vector<std::string>{"consent:required"});
    EXPECT_EQ(app_files_left(r).size(), std::size(kRemoved));
    EXPECT_FALSE(fs::exists(r.args_file()));
}

TEST(Uninstall, ModesWithoutAnInstallToSeeCleanUpAtOnce) {
    for (InstallMode mode : {InstallMode{install_mode::DryRun{}}, InstallMode{install_mode::Admin{}}}) {
        InstallRig r(mode);
        fill_data(r);
        r.standin(R"(echo '{"status":"FAIL"}')");
        auto got = run(r, json{{"confirm", true}, {"keep_backups", false}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->dump(), R"({"kept":[],"ok":true})");
        EXPECT_EQ(r.event_names(), std::vector<std::string>{"state:changed"});
        EXPECT_TRUE(app_files_left(r).empty());
        EXPECT_FALSE(fs::exists(r.args_file()));
    }
}

// Whatever the daemon answers, what is still seen of the install decides:
// a daemon that says done but died after a step, or failed one, leaves its
// receipt, and the privileged uninstall finishes the job.
TEST(Uninstall, WithADaemon) {
    struct Case {
        const char* name;
        std::vector<std::string> daemon_leaves;  // what the daemon does not take off
        std::optional<const char*> rejects;     // its error, or an ok answer
        // Whether the privileged program has to run. In each case this is the same as
        // daemon_leaves not being empty, whatever `rejects` holds, which is the rule under test.
        bool fallback;
    };
    const std::vector<std::string> all = {"job", "state", "anchor", "pf_conf", "tools"};
    const Case cases[] = {
        {"answered, all gone", {}, std::nullopt, false},
        {"answered, the receipt left", {"state"}, std::nullopt, true},
        {"answered, stopped after the job", {"state", "anchor", "pf_conf", "tools"}, std::nullopt, true},
        {"not installed", {}, "NOT_INSTALLED", false},
        {"not installed, yet something seen", {"tools"}, "NOT_INSTALLED", true},
        {"a step failed", {"job", "state", "pf_conf"}, "UNINSTALL_INCOMPLETE", true},
        {"another error", all, "INTERNAL", true},
    };
    for (const auto& c : cases) {
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        plant_install(r);
        r.standin(take_off(r) + R"(echo '{"status":"PASS"}')");
        // The handler refers to the rig and the case by reference. The daemon is declared after
        // both, so it is destroyed first and cannot outlive them.
        FakeDaemon d(r.rig.socket(), [&](const FakeRequest& req) {
            // The traces go before the answer is returned, so the app finds the disk as the daemon
            // left it when it looks. Other requests get an answer too but touch nothing.
            if (req.request.cmd == "uninstall.run") take_off_now(r, c.daemon_leaves);
            if (c.rejects)
                return std::vector{
                    FakeStep::answer(Response::failure(req.request.id, RpcError{ErrorCode::PermissionDenied, *c.rejects}))};
            return std::vector{FakeDaemon::ok(req, {{"ok", true}})};
        });
        auto got = run(r, json{{"confirm", true}, {"keep_backups", false}});
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->dump(), R"({"kept":[],"ok":true})") << c.name;
        EXPECT_EQ(fs::exists(r.args_file()), c.fallback) << c.name;
        // Only the number of consent notices and the last event are fixed, so other events may
        // come between.
        std::vector<std::string> names = r.event_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "consent:required"), c.fallback ? 1 : 0) << c.name;
        EXPECT_EQ(names.back(), "state:changed") << c.name;
        EXPECT_TRUE(traces_left(r).empty()) << c.name;
        EXPECT_TRUE(app_files_left(r).empty()) << c.name;
        // The app may send other requests as well, so only the uninstalls are counted. There has
        // to be exactly one, carrying both arguments on as booleans.
        std::vector<FakeRequest> sent;
        for (const auto& q : d.requests())
            if (q.request.cmd == "uninstall.run") sent.push_back(q);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].request.args["confirm"], true) << c.name;
        EXPECT_EQ(sent[0].request.args["keep_backups"], false) << c.name;
    }
}

// A daemon that goes away after reading the request may have acted on it:
// the request is never sent again; what it left decides the fallback, and
// what the fallback leaves is said.
TEST(Uninstall, ADaemonKilledMidwayIsNotAskedTwice) {
    struct Case {
        const char* name;
        std::vector<std::string> daemon_leaves;
        std::vector<std::string> fallback_leaves;
        bool fallback;
    };
    const Case cases[] = {
        {"killed at the end", {}, {}, false},
        {"killed after the job", {"state", "anchor", "pf_conf", "tools"}, {}, true},
        {"killed after the job, the fallback fails", {"state", "anchor", "pf_conf", "tools"}, {"state"}, true},
    };
    for (const auto& c : cases) {
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        plant_install(r);
        r.standin(take_off(r, c.fallback_leaves) +
                  (c.fallback_leaves.empty() ? R"(echo '{"status":"PASS"}')" : R"(echo '{"status":"FAIL","error_code":"X"}')"));
        FakeDaemon d(r.rig.socket(), [&](const FakeRequest& req) {
            if (req.request.cmd == "uninstall.run") take_off_now(r, c.daemon_leaves);
            // Closes without an answer, after the traces were taken off above. The app cannot tell
            // from the connection how far the daemon came, and has only the disk to go by.
            return std::vector<FakeStep>{FakeStep::close()};
        });
        auto got = run(r, json{{"confirm", true}, {"keep_backups", false}});
        ASSERT_TRUE(got) << c.name;
        if (c.fallback_leaves.empty())
            EXPECT_EQ(got->dump(), R"({"kept":[],"ok":true})") << c.name;
        else
            EXPECT_EQ(*got, (json{{"ok", false}, {"error_code", "UNINSTALL_INCOMPLETE"}, {"detail", "X"},
                                  {"left", c.fallback_leaves}}))
                << c.name;
        // Each comparison adds 0 or 1. A second request would make this 2, even if the daemon had
        // nothing left to remove by then.
        std::size_t asked = 0;
        for (const auto& q : d.requests()) asked += q.request.cmd == "uninstall.run";
        EXPECT_EQ(asked, 1u) << c.name;
        EXPECT_EQ(fs::exists(r.args_file()), c.fallback) << c.name;
        EXPECT_EQ(traces_left(r), c.fallback_leaves) << c.name;
        // The app's files go only once no trace is left. In the failing case they stay, along with
        // the "state" trace.
        EXPECT_EQ(app_files_left(r).empty(), c.fallback_leaves.empty()) << c.name;
    }
}

}  // namespace
}  // namespace vorlo
