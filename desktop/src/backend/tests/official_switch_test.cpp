// The switch to the official Claude Code before protection goes on: the
// precheck of protect.on and protect.resume, its refusal, exit.reconnect
// without it, and the reinstall a check-up fix runs.
//
// The reinstall deletes ~/.local/bin/claude and ~/.local/share/claude and,
// without a local installer, signals the account's Claude processes and
// downloads the official script. So every case here gives a stub installer
// (BRENMOOR_CLAUDE_INSTALLER), a home inside its temporary folder, and runs
// only as the tests' unprivileged user (the ctest entry
// OfficialSwitch.AsTestUser); as root it skips.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "testing/proxy_free_env.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"
#include "testing/installer_guard.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_user.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

constexpr const char* kNpmCopy = ".npm-global/lib/node_modules/@anthropic-ai/claude-code";

// Stub installers: the official one installs ~/.local/bin/claude; the first
// also removes the npm copy, as npm's own uninstall would.
const std::string kInstallClaude =
    "mkdir -p \"$HOME/.local/bin\"\n"
    "printf '#!/bin/sh\\necho \"1.2.3 (Claude Code)\"\\n' > \"$HOME/.local/bin/claude\"\n"
    "chmod 755 \"$HOME/.local/bin/claude\"\n";
const std::string kSwitches = kInstallClaude + "rm -rf \"$HOME/" + kNpmCopy + "\"\n";
const std::string kLeavesNpm = kInstallClaude;
const std::string kFailsLoudly = "printf 'one\\ntwo\\nthree\\nfour\\n'\nexit 1\n";

// The other cases of this program turn protection on as well.
[[maybe_unused]] const bool kNoRealInstaller = [] {
    testing::refuse_real_installer();
    return true;
}();

bool as_test_user() { return ::geteuid() == testing::test_user().uid; }

bool inside(const fs::path& top, const fs::path& p) {
    auto t = top.begin();
    auto q = p.begin();
    for (; t != top.end(); ++t, ++q)
        if (q == p.end() || *q != *t) return false;
    return q != p.end();
}

// A backend whose home lies in a temporary folder, an npm copy of Claude Code
// in it, and the given stub as the official installer.
struct SwitchRig {
    testing::ProxyFreeEnv proxies;
    testing::TempDir tmp;
    fs::path home = tmp / "home";
    fs::path installer = tmp / "install.sh";
    testing::ScopedEnv home_env{"HOME", home.string()};
    testing::ScopedEnv installer_env{"BRENMOOR_CLAUDE_INSTALLER", installer.string()};
    testing::ScopedEnv npm_prefix{"NPM_CONFIG_PREFIX", std::nullopt};
    std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
    std::shared_ptr<RealBackend> b;

    explicit SwitchRig(const std::string& stub, bool npm_copy = true) {
        fs::create_directories(home);
        testing::spit(installer, "#!/bin/bash\n" + stub);
        if (npm_copy) testing::spit(home / kNpmCopy / "package.json", R"({"version":"1.0.0"})");
        BackendConfig c;
        c.data_dir = tmp / "data";
        c.payload_dir = tmp / "payload";
        c.home = home;
        c.socket_path = tmp / "d.sock";
        c.app_version = "0.1.7";
        c.install_mode = install_mode::DryRun{};
        // What the reinstall deletes must be the test's own.
        if (!inside(tmp.path(), c.home)) std::abort();
        fs::create_directories(c.data_dir);
        b = RealBackend::create(c, BackendSeams{});
        b->start(hooks);
    }
    fs::path socket() const { return tmp / "d.sock"; }
    bool npm_left() const { return fs::exists(home / kNpmCopy); }

    json call(std::string_view cmd) {
        auto got = b->call(cmd, json::object());
        EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().dump());
        return got.ok() ? json(*got) : json();
    }
    // Events in order: "progress <op> <percent> <text>", or the event's name
    // (with the payload's code for "error").
    std::vector<std::string> trail() const {
        std::vector<std::string> out;
        for (const auto& e : hooks->events()) {
            if (e.event == "progress")
                out.push_back("progress " + e.payload["op"].get<std::string>() + " " +
                              std::to_string(e.payload["percent"].get<int>()) + " " +
                              e.payload["text"].get<std::string>());
            else if (e.event == "error")
                out.push_back("error " + e.payload["code"].get<std::string>());
            else
                out.push_back(e.event);
        }
        return out;
    }
    json error_event() const {
        for (const auto& e : hooks->events())
            if (e.event == "error") return e.payload;
        return nullptr;
    }
};

const std::string kSwitching = "progress protect.on 10 Claude Code 不是官方安装的，正在换成官方最新版…";
const std::string kSwitched = "progress protect.on 25 已换成官方版，开始隔离";

// A daemon answering every request with {"ok": true, "error_code": null},
// noting the commands it received and, at "protect.on" or "protect.resume",
// whether the npm copy was still there.
struct Daemon {
    std::mutex mutex;
    std::vector<std::string> commands;
    std::optional<bool> npm_at_protect;
    std::vector<json> fix_args;
    FakeDaemon fake;
    Daemon(const fs::path& socket, const fs::path& npm)
        : fake(socket, [this, npm](const FakeRequest& r) -> std::vector<FakeStep> {
              if (r.request.cmd == "subscribe") return {};
              std::lock_guard lock(mutex);
              commands.push_back(r.request.cmd);
              if (r.request.cmd == "protect.on" || r.request.cmd == "protect.resume")
                  npm_at_protect = fs::exists(npm);
              if (r.request.cmd == "health.fix") fix_args.push_back(r.request.args);
              return {FakeDaemon::ok(r, json{{"ok", true}, {"error_code", nullptr}})};
          }) {}
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return commands;
    }
};

TEST(OfficialSwitch, ResumeSwitchesFirstThenAsksTheDaemon) {
    if (!as_test_user()) GTEST_SKIP() << "reinstalls only as the test user";
    SwitchRig r(kSwitches);
    const json got = r.call("protect.resume");
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["error_code"], "DAEMON_NOT_RUNNING") << got.dump();
    EXPECT_FALSE(r.npm_left());
    EXPECT_NE(testing::slurp(r.home / ".local/bin/claude").find("1.2.3"), std::string::npos);
    EXPECT_EQ(r.trail(), (std::vector<std::string>{kSwitching, "state:changed", kSwitched, "state:changed"}));
}

TEST(OfficialSwitch, ProtectOnSwitchesBeforeTheDaemonRequest) {
    if (!as_test_user()) GTEST_SKIP() << "reinstalls only as the test user";
    SwitchRig r(kSwitches);
    Daemon d(r.socket(), r.home / kNpmCopy);
    const json got = r.call("protect.on");
    EXPECT_EQ(got, (json{{"ok", true}, {"error_code", nullptr}}));
    // The fix reads the daemon's report before and after; the reinstall marks
    // the new copy at once, then protection goes on and the daemon's own
    // state follows.
    EXPECT_EQ(d.seen(), (std::vector<std::string>{"health.run", "health.fix", "health.run", "protect.on", "state.get"}));
    ASSERT_TRUE(d.npm_at_protect.has_value());
    EXPECT_FALSE(*d.npm_at_protect);
    ASSERT_EQ(d.fix_args.size(), 1u);
    EXPECT_EQ(d.fix_args[0]["item_id"], "entries");
    EXPECT_EQ(r.trail(), (std::vector<std::string>{kSwitching, "state:changed", kSwitched, "state:changed"}));
}

TEST(OfficialSwitch, RefusedWhenTheSwitchDidNotTake) {
    if (!as_test_user()) GTEST_SKIP() << "reinstalls only as the test user";
    const struct {
        const char* name;
        const std::string* stub;
        const char* command;
        std::string detail;
        bool fixed;  // the reinstall itself reported success
    } cases[] = {
        {"npm copy left", &kLeavesNpm, "protect.resume",
         "Claude Code 不是官方安装的，必须换成官方最新版才能隔离；自动更换没有完成", true},
        {"installer failed", &kFailsLoudly, "protect.resume",
         "必须换成官方版的 Claude Code 才能隔离；自动更换没有完成：官方安装程序运行出错了", false},
        {"installer failed, protect.on", &kFailsLoudly, "protect.on",
         "必须换成官方版的 Claude Code 才能隔离；自动更换没有完成：官方安装程序运行出错了", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchRig r(*c.stub);
        Daemon d(r.socket(), r.home / kNpmCopy);
        const json got = r.call(c.command);
        EXPECT_EQ(got, (json{{"detail", "ENVIRONMENT_NOT_READY"}, {"error_code", "CONFIG_INVALID"}, {"ok", false}}));
        EXPECT_EQ(r.error_event(), (json{{"action", {{"id", "view"}, {"label", "去看检测"}}},
                                         {"code", "CONFIG_INVALID"},
                                         {"detail", c.detail},
                                         {"headline", "还不能隔离"}}));
        std::vector<std::string> want = {kSwitching};
        if (c.fixed) want.push_back("state:changed");
        want.push_back("error CONFIG_INVALID");
        want.push_back("progress protect.on 100 ");
        EXPECT_EQ(r.trail(), want);
        // Only the fix's reports and the reinstall's marking reached the
        // daemon; no protection.
        for (const auto& cmd : d.seen()) EXPECT_TRUE(cmd == "health.fix" || cmd == "health.run") << cmd;
        EXPECT_FALSE(d.npm_at_protect.has_value());
    }
}

TEST(OfficialSwitch, OfficialInstallGoesStraightOn) {
    if (!as_test_user()) GTEST_SKIP() << "reinstalls only as the test user";
    SwitchRig r(kFailsLoudly, false);
    Daemon d(r.socket(), r.home / kNpmCopy);
    EXPECT_EQ(r.call("protect.resume"), (json{{"ok", true}, {"error_code", nullptr}}));
    EXPECT_EQ(d.seen(), (std::vector<std::string>{"protect.resume", "state.get"})) << "then the daemon's own state";
    EXPECT_EQ(r.trail(), std::vector<std::string>{"state:changed"});
}

TEST(OfficialSwitch, ReconnectRunsNoPrecheck) {
    if (!as_test_user()) GTEST_SKIP() << "reinstalls only as the test user";
    SwitchRig r(kSwitches);
    const json got = r.call("exit.reconnect");
    EXPECT_EQ(got["error_code"], "DAEMON_NOT_RUNNING") << got.dump();
    EXPECT_TRUE(r.npm_left());
    EXPECT_EQ(r.trail(), (std::vector<std::string>{"progress exit.reconnect 40 正在重新连接…",
                                                   "progress exit.reconnect 100 ", "state:changed"}));
}

TEST(OfficialSwitch, AFixOfTheEntriesRowReinstalls) {
    if (!as_test_user()) GTEST_SKIP() << "reinstalls only as the test user";
    for (const bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "no daemon");
        SwitchRig r(kSwitches);
        std::optional<Daemon> d;
        if (daemon) d.emplace(r.socket(), r.home / kNpmCopy);
        auto got = r.b->call("health.fix", json{{"item_id", "entries"}});
        ASSERT_TRUE(got);
        const json res = *got;
        EXPECT_EQ(res["fixed"], json({"reinstall:1.2.3"})) << res.dump();
        EXPECT_EQ(res["failed"], json::array());
        EXPECT_EQ(res["ok"], true);
        // The reinstall needs no root: the daemon only marks the new copy.
        EXPECT_EQ(res["daemon"], nullptr);
        EXPECT_EQ(res["rechecked"], true);
        EXPECT_EQ(res["row"].dump().find("node_modules"), std::string::npos) << res["row"].dump();
        EXPECT_FALSE(r.npm_left());
        // A reinstall started by a fix reports no progress.
        EXPECT_EQ(r.trail(), std::vector<std::string>{"state:changed"});
        if (d) {
            EXPECT_EQ(d->seen(), (std::vector<std::string>{"health.run", "health.fix", "health.run"}));
        }
    }
}

}  // namespace
}  // namespace vorlo
