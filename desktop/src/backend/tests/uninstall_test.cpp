// "uninstall.run" through the dispatcher: the confirm gate, the daemon's own
// uninstall, the privileged fallback through a stand-in daemon program, and
// the app's clean-up of its data folder and Desktop backups.
#include <filesystem>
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

const char* const kPlist = "Library/LaunchDaemons/app.brenmoor.daemon.plist";
// The data folder's files either choice removes, and what a restore needs,
// which only "delete everything" removes.
const char* const kRemoved[] = {"settings.json",     "exit-cache.json", "install.json", "clean",
                                "shell.json",        "last-report.json", "update-check.json",
                                "updates",           "install.sh"};
const char* const kKept[] = {"last-thorough.json", "backup.key"};
const char* const kFakeRootUpdates = "home/Library/Application Support/app.brenmoor.desktop/updates";

void fill_data(const InstallRig& r) {
    const fs::path d = r.rig.data();
    for (const char* f : {"settings.json", "exit-cache.json", "install.json", "shell.json", "last-report.json",
                          "last-thorough.json", "update-check.json", "backup.key", "install.sh"})
        testing::spit(d / f, "{}");
    testing::spit(d / "clean/journal.json", "{}");
    testing::spit(d / "updates/pkg", "x");
    testing::spit(r.rig.dir / kFakeRootUpdates / "Vorlo-9.9.9.pkg", "x");
}

std::vector<std::string> app_files_left(const InstallRig& r) {
    std::vector<std::string> out;
    for (const char* f : kRemoved)
        if (fs::exists(r.rig.data() / f)) out.push_back(f);
    return out;
}

CallResult run(InstallRig& r, json args) { return r.backend->call("uninstall.run", std::move(args)); }

TEST(Uninstall, WithoutConfirmNothingHappens) {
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

TEST(Uninstall, CleanUpRemovesTheAppsFilesAndResetsTheState) {
    InstallRig r(install_mode::FakeRoot{});
    fill_data(r);
    const fs::path fix_backup = r.rig.dir / "home/.vorlo-backup/fix-1/a";
    testing::spit(fix_backup, "x");
    r.stage();
    r.backend->lock_state()->uninstalled = false;
    r.backend->lock_state()->daemon_up = true;

    auto got = run(r, json{{"confirm", true}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"ok":true})");
    EXPECT_TRUE(app_files_left(r).empty());
    for (const char* f : kKept) EXPECT_TRUE(fs::exists(r.rig.data() / f)) << f;
    EXPECT_FALSE(fs::exists(r.rig.dir / kFakeRootUpdates));
    EXPECT_TRUE(fs::exists(fix_backup));
    EXPECT_EQ(r.hooks->autostart_calls(), std::vector<bool>{false});
    EXPECT_EQ(r.event_names(), std::vector<std::string>{"state:changed"});
    const json shown = r.hooks->events().back().payload;
    EXPECT_EQ(shown["light"], "off") << shown;
    EXPECT_EQ(shown["detail"], "已恢复原样") << shown;
    {
        auto s = r.backend->lock_state();
        EXPECT_TRUE(s->uninstalled);
        EXPECT_FALSE(s->daemon_up);
        EXPECT_FALSE(s->staged_exit);
        EXPECT_FALSE(s->exit_cache);
        EXPECT_FALSE(s->cached_state);
    }
    EXPECT_EQ(r.backend->call("state.get", json::object())->at("detail"), "已恢复原样");
    EXPECT_FALSE(fs::exists(r.args_file())) << "no property list, no privileged run";
}

TEST(Uninstall, DesktopBackupsGoOnlyWithTheBooleanFalse) {
    const char* const removed[] = {"Brenmoor-x.qelbak", "Brenmoor-.qelbak",
                                   "Vorlo-\xE5\xA4\x87\xE4\xBB\xBD-20260305-1430.vlbak"};
    const char* const kept[] = {"Brenmoor.qelbak", "Brenmoor-x.qelbak.txt", "notes.txt"};
    struct Case {
        json args;
        bool removes;
    };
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
        testing::spit(desk / "Brenmoor-d.qelbak/inner", "x");
        ASSERT_TRUE(run(r, c.args)) << c.args;
        for (const char* f : removed) EXPECT_EQ(fs::exists(desk / f), !c.removes) << c.args << f;
        for (const char* f : kept) EXPECT_TRUE(fs::exists(desk / f)) << c.args << f;
        EXPECT_TRUE(fs::exists(desk / "Brenmoor-d.qelbak/inner")) << c.args;
    }
}

// What each choice's text promises, against the files left: "keep" leaves
// every backup and what restoring one needs; "delete everything" leaves
// nothing of the app's, no download a later install would offer at once.
TEST(Uninstall, EachChoiceLeavesWhatItsTextSays) {
    const char* const backups[] = {
        "home/Library/Application Support/Brenmoor/backups/20260305-143000/MANIFEST.txt",
        "home/Library/Application Support/Brenmoor/backups/20260305-143000/files/a",
        "home/Desktop/Vorlo-\xE5\xA4\x87\xE4\xBB\xBD-20260305-1430.vlbak",
    };
    for (const bool keep : {true, false}) {
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        for (const char* f : backups) testing::spit(r.rig.dir / f, "x");
        testing::spit(r.rig.dir / "home/Desktop/notes.txt", "mine");
        ASSERT_TRUE(run(r, json{{"confirm", true}, {"keep_backups", keep}})) << keep;
        EXPECT_TRUE(app_files_left(r).empty()) << keep;
        EXPECT_FALSE(fs::exists(r.rig.dir / kFakeRootUpdates)) << keep;
        for (const char* f : kKept) EXPECT_EQ(fs::exists(r.rig.data() / f), keep) << keep << f;
        for (const char* f : backups) EXPECT_EQ(fs::exists(r.rig.dir / f), keep) << keep << f;
        if (!keep) {
            EXPECT_FALSE(fs::exists(r.rig.data())) << "the data folder itself";
            EXPECT_FALSE(fs::exists(r.rig.dir / "home/Library/Application Support/Brenmoor/backups"));
        }
        EXPECT_EQ(testing::slurp(r.rig.dir / "home/Desktop/notes.txt"), "mine") << keep;
    }
}

TEST(Uninstall, PrivilegedFallbackWhenThePropertyListIsThere) {
    InstallRig r(install_mode::FakeRoot{});
    fill_data(r);
    const fs::path plist = r.rig.dir / "root" / kPlist;
    testing::spit(plist, "p");
    r.standin("rm -f '" + plist.string() + "'; echo '{\"status\":\"PASS\"}'");
    auto got = run(r, json{{"confirm", true}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"ok":true})");
    EXPECT_EQ(r.event_names(), (std::vector<std::string>{"consent:required", "state:changed"}));
    EXPECT_EQ(r.hooks->events()[0].payload,
              (json{{"kind", "system_password"}, {"text", "请在系统对话框里输入密码"}}));
    const std::string args = testing::slurp(r.args_file());
    EXPECT_EQ(args.rfind("uninstall --id main --user alice --home ", 0), 0u) << args;
    EXPECT_NE(args.find("--root " + (r.rig.dir / "root").string()), std::string::npos) << args;
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_TRUE(app_files_left(r).empty());
}

TEST(Uninstall, FailedFallbackLeavesEverything) {
    struct Case {
        const char* name;
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {"prompt cancelled", "echo 'execution error: User canceled. (-128)' >&2",
         R"({"detail":"USER_CANCELLED","error_code":"PERMISSION_DENIED","ok":false})"},
        {"FAIL with a code", R"(echo '{"status":"FAIL","error_code":"X"}')",
         R"({"detail":"X","error_code":"DAEMON_NOT_RUNNING","ok":false})"},
        {"FAIL without a code", R"(echo '{"status":"FAIL"}')",
         R"({"detail":null,"error_code":"DAEMON_NOT_RUNNING","ok":false})"},
        {"no report", "exit 3", R"({"detail":"NO_REPORT:exit=3","error_code":"DAEMON_NOT_RUNNING","ok":false})"},
    };
    for (const auto& c : cases) {
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        testing::spit(r.rig.dir / "root" / kPlist, "p");
        r.standin(c.body);
        auto got = run(r, json{{"confirm", true}, {"keep_backups", false}});
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->dump(), c.answer) << c.name;
        EXPECT_EQ(r.event_names(), std::vector<std::string>{"consent:required"}) << c.name;
        EXPECT_EQ(app_files_left(r).size(), std::size(kRemoved)) << c.name;
        EXPECT_TRUE(r.hooks->autostart_calls().empty()) << c.name;
        EXPECT_FALSE(r.backend->lock_state()->uninstalled) << c.name;
    }
}

TEST(Uninstall, UnknownUserIsARejectedCall) {
    InstallRig r(install_mode::FakeRoot{});
    fill_data(r);
    testing::spit(r.rig.dir / "root" / kPlist, "p");
    r.standin(R"(echo '{"status":"PASS"}')");
    ::unsetenv("USER");
    auto got = run(r, json{{"confirm", true}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (json{{"code", "DAEMON_NOT_RUNNING"}, {"detail", "USER_UNKNOWN"}}));
    EXPECT_EQ(r.event_names(), std::vector<std::string>{"consent:required"});
    EXPECT_EQ(app_files_left(r).size(), std::size(kRemoved));
    EXPECT_FALSE(fs::exists(r.args_file()));
}

TEST(Uninstall, ModesWithoutAPropertyListCleanUpAtOnce) {
    for (InstallMode mode : {InstallMode{install_mode::DryRun{}}, InstallMode{install_mode::Admin{}}}) {
        InstallRig r(mode);
        fill_data(r);
        r.standin(R"(echo '{"status":"FAIL"}')");
        auto got = run(r, json{{"confirm", true}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->dump(), R"({"ok":true})");
        EXPECT_EQ(r.event_names(), std::vector<std::string>{"state:changed"});
        EXPECT_TRUE(app_files_left(r).empty());
        EXPECT_FALSE(fs::exists(r.args_file()));
    }
}

TEST(Uninstall, WithADaemon) {
    struct Case {
        const char* name;
        std::function<std::vector<FakeStep>(const FakeRequest&)> daemon;
        bool fallback;
    };
    auto reject = [](const char* detail) {
        return [detail](const FakeRequest& req) {
            return std::vector{
                FakeStep::answer(Response::failure(req.request.id, RpcError{ErrorCode::PermissionDenied, detail}))};
        };
    };
    const Case cases[] = {
        {"answered", [](const FakeRequest& req) { return std::vector{FakeDaemon::ok(req, {{"ok", true}})}; }, false},
        {"not installed", reject("NOT_INSTALLED"), false},
        {"another error", reject("INTERNAL"), true},
    };
    for (const auto& c : cases) {
        InstallRig r(install_mode::FakeRoot{});
        fill_data(r);
        testing::spit(r.rig.dir / "root" / kPlist, "p");
        r.standin(R"(echo '{"status":"PASS"}')");
        FakeDaemon d(r.rig.socket(), c.daemon);
        auto got = run(r, json{{"confirm", true}, {"keep_backups", false}});
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->dump(), R"({"ok":true})") << c.name;
        EXPECT_EQ(fs::exists(r.args_file()), c.fallback) << c.name;
        std::vector<std::string> names = r.event_names();
        EXPECT_EQ(names.front() == "consent:required", c.fallback) << c.name;
        EXPECT_TRUE(app_files_left(r).empty()) << c.name;
        std::vector<FakeRequest> sent;
        for (const auto& q : d.requests())
            if (q.request.cmd == "uninstall.run") sent.push_back(q);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].request.args["confirm"], true) << c.name;
        EXPECT_EQ(sent[0].request.args["keep_backups"], false) << c.name;
    }
}

// A daemon that goes away after reading the request may have acted on it:
// the request is never sent again, the fallback decides.
TEST(Uninstall, ADaemonThatClosesIsNotAskedTwice) {
    InstallRig r(install_mode::FakeRoot{});
    fill_data(r);
    r.standin(R"(echo '{"status":"PASS"}')");
    testing::spit(r.rig.dir / "root" / kPlist, "p");
    FakeDaemon d(r.rig.socket(), [](const FakeRequest&) {
        return std::vector<FakeStep>{FakeStep::close()};
    });
    auto got = run(r, json{{"confirm", true}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"ok":true})");
    std::size_t asked = 0;
    for (const auto& q : d.requests()) asked += q.request.cmd == "uninstall.run";
    EXPECT_EQ(asked, 1u);
    EXPECT_TRUE(fs::exists(r.args_file())) << "the fallback ran";
}

}  // namespace
}  // namespace vorlo
