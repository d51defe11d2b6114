// "protect.on" through the dispatcher: with a daemon it is the daemon's
// request, without one the install through a stand-in daemon program in the
// fake-root mode, each outcome with its events and answer.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/install.hpp"
#include "backend/real_backend.hpp"
#include "install_rig.hpp"
#include "recording_hooks.hpp"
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
using testing::kProxy;

TEST(ProtectOn, NoDaemonAndNoExitInstallsNothing) {
    InstallRig r;
    r.standin("echo '{\"status\":\"PASS\"}'");
    EXPECT_EQ(r.answer(), R"({"error_code":"PROXY_UNREACHABLE","ok":false})");
    EXPECT_TRUE(r.hooks->events().empty());
    EXPECT_FALSE(fs::exists(r.args_file())) << "no process";
}

// An install whose daemon does not answer is not blamed on the channel.
TEST(ProtectOn, InstalledDaemonDownAndNoExitAnswersTheService) {
    InstallRig r(install_mode::FakeRoot{});
    r.standin("echo '{\"status\":\"PASS\"}'");
    // The plist under the fake root is what counts as an installed service, and a bare `<plist/>`
    // is enough. There is no staged exit here either, yet the answer moves from PROXY_UNREACHABLE
    // to DAEMON_NOT_RUNNING.
    testing::spit(r.rig.dir / "root/Library/LaunchDaemons/app.brenmoor.daemon.plist", "<plist/>");
    EXPECT_EQ(r.answer(), R"({"detail":"NOT_ANSWERING","error_code":"DAEMON_NOT_RUNNING","ok":false})");
    EXPECT_FALSE(fs::exists(r.args_file())) << "no install";
}

// Five ways for the install program to end badly share one event trail. None of them writes
// install.json, and the staged exit stays in the lock state, so another press can use it.
TEST(ProtectOn, FailedInstallsAnswerAndKeepTheExit) {
    // Consent is asked before the first progress, and progress reaches 100 before the error is
    // shown. The 40 that follows a successful install is missing, see InstalledButNoDaemonComes.
    const std::vector<std::string> failed = {"consent:required", "progress", "progress", "error", "state:changed"};
    struct Case {
        const char* name;
        std::string body;
        // Compared as text, so the keys must stand in the sorted order in which nlohmann::json
        // dumps an object: detail, error_code, ok.
        std::string answer;
        const char* error_code;
    };
    // A report's own code moves into "detail" while error_code stays DAEMON_NOT_RUNNING: PF_FAILED
    // gives detail "PF_FAILED", no code gives "". A cancelled prompt leaves no report and is told
    // by its stderr text. Without either, the exit status is the detail: 3 for `exit 3`, -1 for a
    // process killed by a signal, which has no exit code.
    const Case cases[] = {
        {"report FAIL with a code", R"(echo '{"status":"FAIL","error_code":"PF_FAILED"}')",
         R"({"detail":"PF_FAILED","error_code":"DAEMON_NOT_RUNNING","ok":false})", "DAEMON_NOT_RUNNING"},
        {"report FAIL without a code", R"(echo '{"status":"FAIL"}')",
         R"({"detail":"","error_code":"DAEMON_NOT_RUNNING","ok":false})", "DAEMON_NOT_RUNNING"},
        {"prompt cancelled", "echo 'execution error: User canceled. (-128)' >&2",
         R"({"detail":"USER_CANCELLED","error_code":"PERMISSION_DENIED","ok":false})", "PERMISSION_DENIED"},
        {"exit 3 without report", "exit 3", R"({"detail":"NO_REPORT:exit=3","error_code":"DAEMON_NOT_RUNNING","ok":false})",
         "DAEMON_NOT_RUNNING"},
        {"a signal without report", "kill -9 $$",
         R"({"detail":"NO_REPORT:exit=-1","error_code":"DAEMON_NOT_RUNNING","ok":false})", "DAEMON_NOT_RUNNING"},
    };
    for (const auto& c : cases) {
        InstallRig r(install_mode::FakeRoot{});
        r.standin(c.body);
        r.stage();
        EXPECT_EQ(r.answer(), c.answer) << c.name;
        EXPECT_EQ(r.event_names(), failed) << c.name;
        EXPECT_EQ(r.percents(), (std::vector<int>{5, 100})) << c.name;
        const auto events = r.hooks->events();
        // An assert, because the indexes 0 and 3 below would run past a shorter list.
        ASSERT_EQ(events.size(), failed.size());
        EXPECT_EQ(events[0].payload["kind"], "system_password") << c.name;
        EXPECT_EQ(events[3].payload["code"], c.error_code) << c.name;
        EXPECT_EQ(r.backend->lock_state()->staged_exit, kProxy) << c.name;
        EXPECT_FALSE(fs::exists(r.rig.data() / "install.json")) << c.name;
    }
}

TEST(ProtectOn, MissingProgramAndRefusedArguments) {
    {
        InstallRig r(install_mode::FakeRoot{});
        r.stage();
        EXPECT_EQ(r.answer(), R"({"detail":"VASTELD_MISSING:)" + r.program().string() +
                                  R"(","error_code":"DAEMON_NOT_RUNNING","ok":false})");
    }
    {
        InstallRig r(install_mode::FakeRoot{});
        r.standin("echo '{\"status\":\"PASS\"}'");
        r.stage();
        ::setenv("USER", "a\x07", 1);
        EXPECT_EQ(r.answer(), R"({"detail":"ARG_INVALID:user","error_code":"DAEMON_NOT_RUNNING","ok":false})");
    }
    // The store keeps these as typed; the install is given them trimmed,
    // never refused for what the store took.
    for (const char* base : {" https://x", "https://x\t"}) {
        InstallRig r(install_mode::FakeRoot{});
        // A FAIL report ends the press right after the install, with no wait for a daemon; the
        // arguments are recorded by then.
        r.standin("echo '{\"status\":\"FAIL\"}'");
        r.stage();
        ASSERT_TRUE(r.backend->settings_store().set(SettingKey::CustomApiBase, base));
        r.answer();
        const std::string args = testing::slurp(r.args_file());
        EXPECT_NE(args.find("--api-base https://x "), std::string::npos) << args;
    }
    {
        InstallRig r(install_mode::FakeRoot{});
        r.standin("echo '{\"status\":\"FAIL\"}'");
        r.stage();
        // Three blanks trim to nothing, and then the option is left out altogether instead of
        // being passed with an empty value.
        ASSERT_TRUE(r.backend->settings_store().set(SettingKey::CustomApiBase, "   "));
        r.answer();
        EXPECT_EQ(testing::slurp(r.args_file()).find("--api-base"), std::string::npos);
    }
}

// The first press only reports the old install and offers a retry; the backend remembers this, and
// the next press adds --retire-v5. Both presses must therefore go through the same rig.
TEST(ProtectOn, LegacyInstallIsRetiredOnTheNextPress) {
    InstallRig r(install_mode::FakeRoot{});
    r.standin(R"(echo '{"status":"FAIL","error_code":"V5_INSTALL_PRESENT"}')");
    r.stage();
    EXPECT_EQ(r.answer(), R"({"detail":null,"error_code":"LEGACY_INSTALL_PRESENT","ok":false})");
    const auto events = r.hooks->events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3].payload["code"], "LEGACY_INSTALL_PRESENT");
    EXPECT_EQ(events[3].payload["action"], (json{{"id", "retry"}, {"label", "停用旧版并继续"}}));
    r.answer();
    const std::string args = testing::slurp(r.args_file());
    const auto second = args.find('\n') + 1;
    EXPECT_EQ(args.substr(0, second).find("--retire-v5"), std::string::npos) << args;
    EXPECT_NE(args.find("--retire-v5", second), std::string::npos) << args;
}

TEST(ProtectOn, DryRunAnswersThePlan) {
    InstallRig r(install_mode::DryRun{});
    r.standin(R"(echo '{"status":"PLAN","steps":["create group","write plist"]}')");
    r.stage();
    ::testing::internal::CaptureStderr();
    const std::string answer = r.answer();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer,
              R"({"detail":"DRY_RUN","dry_run":true,"error_code":"DAEMON_NOT_RUNNING","ok":false,"steps":["create group","write plist"]})");
    // rfind with position 0 matches only at the start, so this line must be the first thing on
    // stderr.
    EXPECT_EQ(err.rfind("[brenmoor dry-run] would run: osascript -e do shell script ", 0), 0u) << err;
    EXPECT_NE(testing::slurp(r.args_file()).find("--dry-run"), std::string::npos);
    EXPECT_EQ(r.event_names(), (std::vector<std::string>{"consent:required", "progress", "progress", "state:changed"}));
    EXPECT_FALSE(fs::exists(r.rig.data() / "install.json"));
}

TEST(ProtectOn, AdminModeFailsCleanlyWithoutOsascript) {
    // Where osascript exists, Admin mode would start it for real, so the case runs only where the
    // spawn is bound to fail.
    if (fs::exists("/usr/bin/osascript")) GTEST_SKIP() << "osascript is here";
    InstallRig r(install_mode::Admin{});
    r.standin("echo '{\"status\":\"PASS\"}'");
    r.stage();
    EXPECT_EQ(r.answer(), R"({"detail":"SPAWN:NotFound","error_code":"DAEMON_NOT_RUNNING","ok":false})");
}

// The install reports success but no daemon comes (the wait shortened from
// its 20 s).
TEST(ProtectOn, InstalledButNoDaemonComes) {
    BackendSeams seams;
    seams.daemon_start_wait = std::chrono::milliseconds(1500);
    InstallRig r(install_mode::FakeRoot{}, seams);
    // Only `install` gets a report. The later `run` matches no branch and ends silently, so the
    // socket never appears and the wait runs out.
    r.standin(R"(case "$1" in install) echo '{"status":"PASS","port":47001,"gid":501,"steps":["s"]}';; esac)");
    r.stage();
    EXPECT_EQ(r.answer(), R"({"detail":"SOCKET_TIMEOUT","error_code":"DAEMON_NOT_RUNNING","ok":false})");
    EXPECT_EQ(r.percents(), (std::vector<int>{5, 40, 100}));
    // The record and the local port are taken from the report before the daemon is waited for, so
    // they stay although the press fails.
    const json record = json::parse(testing::slurp(r.rig.data() / "install.json"));
    EXPECT_EQ(record["port"], 47001);
    EXPECT_EQ(record["gid"], 501);
    EXPECT_EQ(record["steps"], json::array({"s"}));
    EXPECT_EQ(r.backend->lock_state()->local_port, 47001);
    EXPECT_EQ(r.backend->lock_state()->staged_exit, kProxy);
    // The daemon child was started with the fake root.
    EXPECT_NE(testing::slurp(r.args_file()).find("run --id main --root " + (r.rig.dir / "root").string()),
              std::string::npos);
}

TEST(ProtectOn, WithADaemon) {
    struct Case {
        const char* name;
        std::function<std::vector<FakeStep>(const FakeRequest&)> daemon;
        std::string answer;
        std::vector<std::string> events;
        bool installs;
    };
    // Both refusals carry PermissionDenied; the detail alone decides. NOT_INSTALLED falls back to
    // the install, while any other detail, here PEER_REFUSED, is handed back unchanged and
    // installs nothing.
    auto reject = [](const char* detail) {
        return [detail](const FakeRequest& req) {
            return std::vector{
                FakeStep::answer(Response::failure(req.request.id, RpcError{ErrorCode::PermissionDenied, detail}))};
        };
    };
    const Case cases[] = {
        {"answered",
         [](const FakeRequest& req) { return std::vector{FakeDaemon::ok(req, {{"ok", true}, {"error_code", nullptr}})}; },
         R"({"error_code":null,"ok":true})", {"state:changed"}, false},
        {"another daemon error", reject("PEER_REFUSED"),
         R"({"detail":"PEER_REFUSED","error_code":"PERMISSION_DENIED","ok":false})", {}, false},
        {"not installed", reject("NOT_INSTALLED"), R"({"detail":"","error_code":"DAEMON_NOT_RUNNING","ok":false})",
         {"consent:required", "progress", "progress", "error", "state:changed"}, true},
    };
    for (const auto& c : cases) {
        InstallRig r(install_mode::FakeRoot{});
        FakeDaemon d(r.rig.socket(), c.daemon);
        // FAIL lets the fallback case stop at the install's error. In the other two cases a
        // wrongly started install would show up through the args file.
        r.standin(R"(echo '{"status":"FAIL"}')");
        r.stage();
        EXPECT_EQ(r.answer(), c.answer) << c.name;
        // The subscriber may add fresh states of its own at any time.
        std::vector<std::string> events;
        bool state_shown = false;
        for (const auto& e : r.event_names()) {
            if (e == "state:changed") state_shown = true;
            else events.push_back(e);
        }
        std::vector<std::string> want;
        for (const auto& e : c.events)
            if (e != "state:changed") want.push_back(e);
        EXPECT_EQ(events, want) << c.name;
        // A case that lists no events makes no claim about state:changed, since the subscriber may
        // send one anyway.
        if (!c.events.empty()) {
            EXPECT_TRUE(state_shown) << c.name;
        }
        EXPECT_EQ(fs::exists(r.args_file()), c.installs) << c.name;
        std::vector<FakeRequest> sent;
        // The subscriber's own requests can fall between those of the press, so they are dropped
        // before the order is checked.
        for (const auto& q : d.requests())
            if (q.request.cmd != "subscribe" && q.request.cmd != "state.get") sent.push_back(q);
        ASSERT_FALSE(sent.empty()) << c.name;
        EXPECT_EQ(sent[0].request.cmd, "protect.on") << c.name;
        EXPECT_EQ(sent[0].request.args["session_minutes"], nullptr) << c.name;
        // The exit goes over only after the daemon turned protection on.
        const bool handed = sent.size() > 1 && sent[1].request.cmd == "exit.set_proxy";
        EXPECT_EQ(handed, std::string(c.name) == "answered") << c.name;
        // Handing the exit over clears it from the lock state; in the two refused cases it remains
        // staged.
        EXPECT_EQ(r.backend->lock_state()->staged_exit.has_value(), !handed) << c.name;
    }
}

}  // namespace
}  // namespace vorlo
