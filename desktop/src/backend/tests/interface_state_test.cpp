// The interface state: offline from local facts, a daemon state completed
// with the app's own facts, and the exit remembered across restarts.
#include <sys/stat.h>

#include <atomic>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "core/clean_journal.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

// Checks the snapshot the backend hands to the interface, built either from local facts or from a
// daemon's state that the app completes, and the exit it keeps on disk between runs. StateRig
// builds backends over one temporary folder with a clock and an install scan under the test's
// control; its mode and installs must be set before make, which copies them. remember_state stores
// a daemon state as if one had answered, state reads what is stored or falls back to local facts,
// and fetch_state asks the socket, where a FakeDaemon may be listening. The backend's shared state
// is reached through lock_state.
constexpr std::int64_t kT0 = 1767225600;

// Ends the subscriber thread at its first pause.
struct EndingPacer final : Pacer {
    // Time stands still for the subscriber and sleep returns at once, so no test waits on it.
    std::chrono::steady_clock::time_point now() override { return {}; }
    void sleep(std::chrono::milliseconds) override {}
    // False tells the caller to stop, which keeps a later connection attempt from adding events to
    // those a test counts.
    bool pause(std::chrono::milliseconds, const std::atomic<bool>&) override { return false; }
};

// A backend whose clock the test sets and whose install scan it counts.
struct StateRig {
    testing::BackendRig rig;
    // Shared with the backend's clock function, so storing a new time reaches backends already
    // made and the value outlives the rig if a backend does.
    std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(kT0);
    std::shared_ptr<std::atomic<int>> scans = std::make_shared<std::atomic<int>>(0);
    // What the scan will find. It is copied when make runs, so later changes do not reach an
    // existing backend.
    std::vector<health::ClaudeInstall> installs;
    InstallMode mode = install_mode::Admin{};

    std::shared_ptr<RealBackend> make() {
        BackendSeams seams;
        seams.unix_now = [c = clock] { return c->load(); };
        seams.pacer = std::make_shared<EndingPacer>();
        // The folder argument is ignored, so what is installed on the machine running the test has
        // no influence.
        seams.scan_installs = [n = scans, found = installs](const std::filesystem::path&) {
            ++*n;
            return found;
        };
        auto config = rig.config();
        config.install_mode = mode;
        // A second call gives a new backend over the same folder, which is how the tests play a
        // restart of the app.
        return RealBackend::create(config, seams);
    }
};

// The whole snapshot is spelled out, so a key added, dropped or renamed fails the comparison.
// Facts that are not known appear as null and are not left out. With no setting made, the text is
// Chinese and the terminal is the selected surface.
const json kOfflineFresh = json::parse(R"({
  "light": "off", "headline": "未隔离", "detail": "还没发现 Claude，装好后会自动纳入", "action": null,
  "exit": {"kind": "none", "name": null, "latency_ms": null, "route": null, "expires": null, "condition": null, "held_port": null},
  "evidence": {"rules_present": false, "broker_healthy": false, "all_pids_identified": false,
               "probe_v4_ok": false, "probe_v6_ok_or_disabled": false},
  "unfenced": [], "temp_allow_until": null,
  "update": {"available": false, "version": null, "downloaded": false, "host": null, "offer": "check", "reason": null},
  "claude": {"logged_in": false, "entries": []},
  "daemon": {"running": false, "version": null, "platform": "macos"},
  "pending": null,
  "surfaces": [
    {"id": "terminal", "label": "终端", "score": 90, "band": "high", "available": true, "selected": true, "live": false},
    {"id": "remote", "label": "网页 + 终端", "score": 80, "band": "medium", "available": true, "selected": false, "live": false},
    {"id": "desktop", "label": "桌面 App", "score": 60, "band": "low", "available": true, "selected": false, "live": false}
  ],
  "settings_effect": {"allow_local_ports": null, "custom_api_base": null}
})");

// The snapshot without its number, which each one has of its own.
json unnumbered(json snapshot) {
    // The parameter is a copy, so the caller's snapshot keeps its number for the comparison of the
    // two.
    snapshot.erase("seq");
    return snapshot;
}

TEST(OfflineState, FreshFolderNoDaemon) {
    StateRig r;
    auto b = r.make();
    const json first = b->state();
    EXPECT_EQ(unnumbered(first), kOfflineFresh);
    const json second = b->fetch_state();
    // With nothing listening on the socket, asking the daemon ends in the same local facts.
    EXPECT_EQ(unnumbered(second), kOfflineFresh) << "state.get without a daemon";
    EXPECT_GT(second["seq"], first["seq"]) << "the later snapshot, the higher number";
}

TEST(OfflineState, Verdicts) {
    struct Case {
        const char* name;
        // Runs before the backend is made, for files, mode and installs that it must find in
        // place.
        std::function<void(StateRig&)> setup;
        // Runs on the finished backend, for its in-memory state. An empty function means there is
        // nothing to do.
        std::function<void(RealBackend&)> after;
        // The action is written as a list of pairs, which the JSON library reads as an object. The
        // outer list starts with plain text and so becomes an array.
        json want;  // light, headline, detail, action
    };
    // The fake root makes the backend look for the daemon's plist inside the rig's folder instead
    // of the system's own.
    const auto with_plist = [](StateRig& r) {
        r.mode = install_mode::FakeRoot{r.rig.dir / "root"};
        testing::spit(r.rig.dir / "root/Library/LaunchDaemons/app.brenmoor.daemon.plist", "<plist/>");
    };
    const auto with_claude = [](StateRig& r) {
        r.installs = {{EntryKind::Native, "/Users/alice/.local/bin/claude", "2.1.0", std::nullopt,
                       SignatureCheck::Trusted, std::nullopt}};
    };
    // What makes the light blocked is an installed daemon that does not answer: its rules may
    // still be in force, so the card offers a repair and claims nothing about the firewall. An
    // uninstall recorded in memory outranks a plist that is still on disk. Without an installation
    // the light is off, and the detail depends on whether a Claude was found and an exit staged.
    // An unfinished clean comes before the hint that no Claude was found.
    const Case cases[] = {
        {"installed, no daemon", with_plist, nullptr,
         {"blocked", "后台服务没响应", "后台服务没有响应，无法确认防火墙现在的状态", {{"id", "repair"}, {"label", "修复"}}}},
        {"no daemon after one that had a window open",
         with_plist,
         [](RealBackend& b) {
             State last;
             last.light = Light::AllowedTemp;
             last.temp_allow_until = "2026-12-17T14:05:00+08:00";
             // remember_state marks the daemon as up and caches the state. The lines below undo
             // both, leaving what the backend keeps apart from the cache: the end of the window,
             // where 2026-12-17T14:05:00+08:00 shows as 14:05.
             b.remember_state(last);
             auto st = b.lock_state();
             st->daemon_up = false;
             st->cached_state.reset();
         },
         {"blocked", "后台服务没响应",
          "无法确认防火墙状态，直接上网窗口开到 14:05，可能仍开着",
          {{"id", "repair"}, {"label", "修复"}}}},
        {"no daemon after one without a window",
         with_plist,
         [](RealBackend& b) {
             // The same steps with a state that has no window, so the detail names no time.
             b.remember_state(State{});
             auto st = b.lock_state();
             st->daemon_up = false;
             st->cached_state.reset();
         },
         {"blocked", "后台服务没响应", "后台服务没有响应，无法确认防火墙现在的状态", {{"id", "repair"}, {"label", "修复"}}}},
        {"installed then uninstalled", with_plist, [](RealBackend& b) { b.lock_state()->uninstalled = true; },
         {"off", "未隔离", "已恢复原样", nullptr}},
        {"Claude but no exit", with_claude, nullptr,
         {"off", "未隔离", "先选专用通道，再开始隔离", {{"id", "change_exit"}, {"label", "设置隔离通道"}}}},
        {"Claude and a staged exit", with_claude,
         [](RealBackend& b) { b.lock_state()->staged_exit = StagedProxyExit{std::nullopt, std::nullopt, "u", "n"}; },
         {"off", "未隔离", "Claude 未隔离，正直接上网", nullptr}},
        {"the plist in the dry run does not count",
         [](StateRig& r) {
             // The file is really there, yet in the dry run the verdict is that of a machine with
             // nothing installed.
             testing::spit(r.rig.dir / "root/Library/LaunchDaemons/app.brenmoor.daemon.plist", "<plist/>");
             r.mode = install_mode::DryRun{};
         },
         nullptr, {"off", "未隔离", "还没发现 Claude，装好后会自动纳入", nullptr}},
        {"an unfinished clean",
         [](StateRig& r) {
             Journal j;
             j.clean_dir = r.rig.data() / "clean";
             j.phase = JournalPhase::Deleting;
             // The folder the journal names as its own has to exist before the save.
             std::filesystem::create_directories(j.clean_dir);
             ASSERT_TRUE(j.save(kT0));
         },
         nullptr, {"off", "未隔离", "上次清理没做完，可以继续或撤销", {{"id", "resume_clean"}, {"label", "继续"}}}},
    };
    for (const auto& c : cases) {
        StateRig r;
        c.setup(r);
        auto b = r.make();
        // Applied before the snapshot is taken, so that the snapshot shows the changed state.
        if (c.after) c.after(*b);
        const json s = b->state();
        // The outer parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((json{s["light"], s["headline"], s["detail"], s["action"]}), c.want) << c.name;
    }
}

TEST(OfflineState, Exits) {
    StateRig r;
    auto b = r.make();
    // The cached exit, then a staged one over it.
    b->lock_state()->exit_cache = Exit{ExitKind::Key, "Tokyo", 42u, Route::Hy2, "2027-01-01"};
    EXPECT_EQ(b->state()["exit"], json::parse(R"({"kind":"key","name":"Tokyo","latency_ms":42,"route":"hy2","expires":"2027-01-01","condition":null,"held_port":null})"));
    // The staged exit replaces the cached one as a whole. Its latency and route are null, not the
    // 42 and hy2 of the cached exit, and its name is the last field, not the address.
    b->lock_state()->staged_exit = StagedProxyExit{"bob", "secret", "socks5://h.example:1080", "h.example:1080"};
    const json s = b->state();
    EXPECT_EQ(s["exit"], json::parse(R"({"kind":"proxy","name":"h.example:1080","latency_ms":null,"route":null,"expires":null,"condition":null,"held_port":null})"));
    // Searching the text of the whole snapshot catches the password in whatever field it might
    // turn up.
    EXPECT_EQ(s.dump().find("secret"), std::string::npos) << "the staged password never shows";
}

TEST(OfflineState, EntriesPendingAndSurfaceFromLocalFacts) {
    StateRig r;
    // One install for each result of the signature check. Unknown counts as not trusted, just like
    // Untrusted.
    r.installs = {{EntryKind::Native, "/a/claude", "2.1.0", std::nullopt, SignatureCheck::Trusted, std::nullopt},
                  {EntryKind::Npm, "/b/cli.js", std::nullopt, std::nullopt, SignatureCheck::Unknown, std::nullopt},
                  {EntryKind::Desktop, "/c/Claude", "1.0", std::nullopt, SignatureCheck::Untrusted, std::nullopt}};
    auto b = r.make();
    // A progress report is enough to fill pending; no daemon and no call in flight are needed.
    b->progress("health.run", 30, "检测中");
    ASSERT_TRUE(b->call("settings.set", {{"key", "preferred_surface"}, {"value", "desktop"}}));
    const json s = b->state();
    EXPECT_EQ(s["claude"]["entries"], json::parse(R"([
        {"kind":"native","version":"2.1.0","path":"/a/claude","trusted":true},
        {"kind":"npm","version":null,"path":"/b/cli.js","trusted":false},
        {"kind":"desktop","version":"1.0","path":"/c/Claude","trusted":false}])"));
    EXPECT_EQ(s["pending"], json::parse(R"({"op":"health.run","text":"检测中","percent":30})"));
    std::vector<bool> selected;
    for (const auto& surface : s["surfaces"]) selected.push_back(surface["selected"].get<bool>());
    // In the order terminal, remote, desktop: the preference moves the selection away from the
    // terminal instead of adding a second one.
    EXPECT_EQ(selected, (std::vector<bool>{false, false, true}));
}

TEST(OfflineState, InstallScanCachedForUnder60s) {
    StateRig r;
    auto b = r.make();
    struct Step {
        std::int64_t at;
        int scans;
    };
    // The times are offsets from the start, not gaps. The scan at 0 still serves at 59, and 60
    // brings the second. That one serves at 119, when it is 59 s old, and 120 brings the third.
    // The age counts from the last scan and not from the last read, or the read at 59 would have
    // put off the scan at 60.
    for (const Step& s : {Step{0, 1}, Step{59, 1}, Step{60, 2}, Step{119, 2}, Step{120, 3}}) {
        r.clock->store(kT0 + s.at);
        b->state();
        EXPECT_EQ(r.scans->load(), s.scans) << "at " << s.at << " s";
    }
}

State daemon_state() {
    State s = testing::protected_state();
    // Scores unlike those of the offline snapshot, with the terminal selected, so a test can tell
    // whether the app moved the selection to the user's preference.
    s.surfaces = {{SurfaceId::Terminal, "终端", 95, Band::High, true, true, false},
                  {SurfaceId::Remote, "网页 + 终端", 85, Band::High, true, false, false},
                  {SurfaceId::Desktop, "桌面 App", 70, Band::Medium, true, false, false}};
    return s;
}

// A checked release 0.2.0, its package downloaded or not.
UpdateCheck newer_release(bool downloaded) {
    UpdateCheck c;
    c.available = true;
    c.version = "0.2.0";
    // The package path is the one difference between a release that is merely known and one ready
    // to install.
    if (downloaded) c.download = "/data/updates/Vorlo-0.2.0.pkg";
    return c;
}

TEST(CompleteState, AppFactsFillTheDaemonState) {
    StateRig r;
    auto b = r.make();
    {
        // The lock is held for this block alone and let go before the calls below, which work on
        // the same backend.
        auto st = b->lock_state();
        st->staged_exit = StagedKeyExit{"2027-03-01", "/k/tokyo.conf", "# key", "Tokyo"};
        st->update_check = newer_release(true);
        st->pending = Pending{LongOp::ProtectOn, "安装中", 20};
    }
    ASSERT_TRUE(b->call("settings.set", {{"key", "preferred_surface"}, {"value", "remote"}}));
    // The language is passed in with each call and is not taken from the settings.
    const State got = b->complete_state(daemon_state(), Language::ZhCn);
    // The daemon state brings no exit, so the staged one fills the gap, without the latency and
    // route that nobody has measured yet.
    EXPECT_EQ(got.exit, (Exit{ExitKind::Key, "Tokyo", std::nullopt, std::nullopt, "2027-03-01"}));
    EXPECT_EQ(got.update, (Update{true, "0.2.0", true}));
    EXPECT_EQ(got.pending, (Pending{LongOp::ProtectOn, "安装中", 20}));
    EXPECT_EQ(got.light, Light::Protected);
    // A downloaded release takes over the detail and the action of a protected state that has no
    // action of its own. The light stays as the daemon gave it.
    EXPECT_EQ(got.detail, "新版本已下载，点“立即重启”安装");
    EXPECT_EQ(got.action, (Action{ActionId::RestartApp, "立即重启"}));
    std::vector<bool> selected;
    for (const auto& s : got.surfaces) selected.push_back(s.selected);
    EXPECT_EQ(selected, (std::vector<bool>{false, true, false}));
}

TEST(CompleteState, TheDaemonsOwnFactsStay) {
    StateRig r;
    auto b = r.make();
    {
        // Each of these competes with something the daemon says itself further down, and has to
        // lose.
        auto st = b->lock_state();
        st->staged_exit = StagedKeyExit{std::nullopt, "/k", "# key", "Staged"};
        st->update_check = newer_release(false);
        st->pending = Pending{LongOp::ProtectOn, "app", 20};
    }
    State s = daemon_state();
    s.exit = {ExitKind::Proxy, "daemon's", 30u, Route::Proxy, std::nullopt};
    s.pending = Pending{LongOp::ClaudeRelaunch, "daemon", 50};
    // An action of any kind from the daemon is enough to keep the update card away, even one as
    // mild as View.
    s.action = Action{ActionId::View, "查看"};
    const State got = b->complete_state(s, Language::ZhCn);
    EXPECT_EQ(got.exit, s.exit);
    EXPECT_EQ(got.pending, s.pending);
    EXPECT_EQ(got.detail, s.detail) << "with an action the update does not replace the verdict";

    // The same state without an action: now the release shows, here as available because its
    // package is not downloaded.
    State plain = daemon_state();
    const State available = b->complete_state(plain, Language::En);
    EXPECT_EQ(available.detail, "A new version is available");
    // Asking for English renders the headline anew as well, not just the update's line.
    EXPECT_EQ(available.headline, "Isolated");

    // With the release gone the daemon's own detail is back, so completing a state leaves nothing
    // behind in the backend.
    b->lock_state()->update_check = {};
    EXPECT_EQ(b->complete_state(plain, Language::ZhCn).detail, plain.detail);
    // A blocked light needs the user's attention more than a release does, so even a downloaded
    // one does not replace the detail.
    State blocked = daemon_state();
    blocked.light = Light::Blocked;
    b->lock_state()->update_check = newer_release(true);
    EXPECT_EQ(b->complete_state(blocked, Language::ZhCn).detail, blocked.detail);
}

// The daemon knows nothing of the cleanup journal: a pending one shows its
// card over the daemon's state unless the daemon's verdict outranks it.
TEST(CompleteState, APendingJournalShowsItsCardWithADaemonAnswering) {
    struct Case {
        const char* name;
        Light light;
        std::optional<Action> action;
        json want;  // light, detail, action id
    };
    // Light, detail and the action's id of the cleanup card as it shows over a protected state.
    const json card = {"needs_look", "上次清理没做完，可以继续或撤销", "resume_clean"};
    // The card replaces a state without an action and the mild View action. It turns a protected
    // light into needs_look but leaves an off light off. A blocked light, a Claude running outside
    // and a missing permission are more urgent, so there the daemon's light, detail and action all
    // stay.
    const Case cases[] = {
        {"protected", Light::Protected, std::nullopt, card},
        {"another app", Light::NeedsLook, Action{ActionId::View, "查看"}, card},
        {"off", Light::Off, std::nullopt, {"off", "上次清理没做完，可以继续或撤销", "resume_clean"}},
        {"blocked", Light::Blocked, Action{ActionId::Reconnect, "重新连接"}, {"blocked", "d", "reconnect"}},
        {"a Claude outside", Light::NeedsLook, Action{ActionId::RelaunchClaude, "帮我重开"},
         {"needs_look", "d", "relaunch_claude"}},
        {"no permission", Light::Off, Action{ActionId::Retry, "再试一次"}, {"off", "d", "retry"}},
    };
    for (const auto& c : cases) {
        StateRig r;
        Journal j;
        j.clean_dir = r.rig.data() / "clean";
        j.phase = JournalPhase::Deleting;
        std::filesystem::create_directories(j.clean_dir);
        // The journal is saved before the backend is made, as one left over from an earlier run
        // would be.
        ASSERT_TRUE(j.save(kT0));
        State s = daemon_state();
        s.light = c.light;
        // A short marker: if it is still in the result, the daemon's verdict was kept.
        s.detail = "d";
        s.action = c.action;
        // The handler refers to the state above. The daemon is declared after it and therefore
        // destroyed first, so the reference stays valid as long as requests can come in.
        FakeDaemon d(r.rig.socket(), [&](const FakeRequest& req) {
            return std::vector<FakeStep>{FakeDaemon::ok(req, s.to_value())};
        });
        auto b = r.make();
        const json got = b->fetch_state();
        // Shows that the answer came from the daemon, since the offline path can lead to the same
        // card.
        EXPECT_EQ(got["daemon"]["running"], true) << c.name;
        // A null action has no id to read, and looking up a key in a constant null value throws,
        // so it is tested first.
        EXPECT_EQ((json{got["light"], got["detail"], got["action"].is_null() ? json() : got["action"]["id"]}), c.want)
            << c.name;
    }
}

// The daemon's blocked state names its reason in words only; the app adds
// which reason it is, in either language, with the port it names, for the
// channel row.
TEST(DaemonState, TheConditionThatBlocksTheExit) {
    // The reason is recognised from the detail's wording, in Chinese and in English, so a change
    // to those texts must keep both in step. Text that matches nothing gives null, and so does
    // known text under a light that is not blocked.
    const struct {
        Light light;
        const char* detail;
        json condition;
        // Most reasons name no port and leave this null. For port_held it is the number standing
        // in the detail, such as 21080.
        json port = nullptr;
    } cases[] = {
        {Light::Blocked, "隔离通道拒绝了账号密码", "auth_rejected"},
        {Light::Blocked, "The channel rejected the username or password", "auth_rejected"},
        {Light::Blocked, "连不上隔离通道", "unreachable"},
        {Light::Blocked, "通道中断，Claude 已断开连接", "channel_down"},
        {Light::Blocked, "本次隔离到时，Claude 已断开连接", "session_over"},
        {Light::Blocked, "The isolation engine is restarting; Claude is disconnected for now", "engine_restarting"},
        {Light::Blocked, "本机端口 21080 被别的程序占用，隔离引擎起不来", "port_held", 21080},
        {Light::Blocked, "Local port 7890 is taken by another program, so the engine can't start", "port_held", 7890},
        {Light::Blocked, "隔离未在运行", "not_running"},
        {Light::Blocked, "something else", nullptr},
        {Light::Protected, "隔离通道拒绝了账号密码", nullptr},
    };
    for (const auto& c : cases) {
        StateRig r;
        State s = daemon_state();
        s.light = c.light;
        s.detail = c.detail;
        // An exit with neither condition nor port, so whatever shows up in those two fields was
        // added by the app.
        s.exit = {ExitKind::Proxy, "h.example:1080", std::nullopt, std::nullopt, std::nullopt};
        FakeDaemon d(r.rig.socket(), [&](const FakeRequest& req) {
            return std::vector<FakeStep>{FakeDaemon::ok(req, s.to_value())};
        });
        // The temporary backend lives until the end of this statement, and the snapshot is a value
        // of its own.
        const json got = r.make()->fetch_state();
        EXPECT_EQ(got["exit"]["condition"], c.condition) << c.detail;
        EXPECT_EQ(got["exit"]["held_port"], c.port) << c.detail;
        // Adding the reason leaves the exit's own fields alone.
        EXPECT_EQ(got["exit"]["name"], "h.example:1080") << c.detail;
    }
}

TEST(ExitCache, RememberedFromDaemonStates) {
    StateRig r;
    auto b = r.make();
    const auto file = r.rig.data() / "exit-cache.json";
    State proxy = daemon_state();
    proxy.exit = {ExitKind::Proxy, "h.example:1080", 35u, Route::Proxy, std::nullopt};
    b->remember_state(proxy);
    // The stored form has the exit's five lasting fields; the condition and the held port of the
    // snapshot are not written.
    EXPECT_EQ(testing::slurp(file), R"({"kind":"proxy","name":"h.example:1080","latency_ms":35,"route":"proxy","expires":null})");
    State none = daemon_state();
    // A daemon without an exit does not erase the remembered one, so there is still something to
    // show once the daemon is gone.
    b->remember_state(none);
    EXPECT_EQ(testing::slurp(file), R"({"kind":"proxy","name":"h.example:1080","latency_ms":35,"route":"proxy","expires":null})");
    {
        auto st = b->lock_state();
        EXPECT_TRUE(st->daemon_up);
        // The two differ on purpose: exit_cache keeps the last real exit, while cached_state is
        // the latest state with its exit of none.
        EXPECT_EQ(st->exit_cache, proxy.exit);
        ASSERT_TRUE(st->cached_state);
        EXPECT_EQ(st->cached_state->exit.kind, ExitKind::None);
    }
    // A later run starts from the file.
    EXPECT_EQ(r.make()->lock_state()->exit_cache, proxy.exit);
}

// Every state.get remembers the daemon's state; the file is replaced only
// when the exit in it changes, and never left half written.
TEST(ExitCache, WrittenOnlyWhenTheExitChanges) {
    StateRig r;
    auto b = r.make();
    const auto file = r.rig.data() / "exit-cache.json";
    // Comparing contents could not tell an untouched file from one rewritten with the same text. A
    // replaced file has another inode, and 0 stands for no file.
    const auto inode = [&file] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    State s = daemon_state();
    s.exit = {ExitKind::Proxy, "h.example:1080", 35u, Route::Proxy, std::nullopt};
    b->remember_state(s);
    const ino_t first = inode();
    // Without this, a file that was never written would pass the next comparison as 0 equal to 0.
    ASSERT_NE(first, ino_t{0});
    b->remember_state(s);
    EXPECT_EQ(inode(), first) << "the same exit again leaves the file alone";

    // The latency alone goes from 35 to 40, which already counts as a changed exit.
    s.exit.latency_ms = 40u;
    b->remember_state(s);
    EXPECT_NE(inode(), first) << "a changed exit replaces the file";
    EXPECT_EQ(testing::slurp(file), s.exit.to_text());

    // A later run that starts from the file does not write it again.
    const ino_t kept = inode();
    // The new backend loaded the exit from the file, so the first state it remembers is compared
    // with that and not with an empty cache.
    r.make()->remember_state(s);
    EXPECT_EQ(inode(), kept);
}

TEST(FetchState, DaemonAnswers) {
    struct Case {
        const char* name;
        json answer;
        bool want_running;
    };
    // The second answer is a successful reply with valid JSON, but one key does not make a state.
    // The backend then treats the daemon as not running and shows local facts.
    const Case cases[] = {
        {"a state", daemon_state().to_value(), true},
        {"not a state", json{{"light", "off"}}, false},
    };
    for (const auto& c : cases) {
        StateRig r;
        FakeDaemon d(r.rig.socket(), [&](const FakeRequest& req) {
            return std::vector<FakeStep>{FakeDaemon::ok(req, c.answer)};
        });
        auto b = r.make();
        const json s = b->fetch_state();
        EXPECT_EQ(s["daemon"]["running"], c.want_running) << c.name;
        EXPECT_EQ(b->lock_state()->daemon_up, c.want_running) << c.name;
        // One fetch makes one request, with no retry even after an answer it can't use. The check
        // also guards the index below.
        ASSERT_EQ(d.requests().size(), 1u);
        // The request carries the interface language, zh-CN as long as none is set, so that the
        // daemon words its texts to match.
        EXPECT_EQ(d.requests()[0].text, R"({"id":1,"cmd":"state.get","args":{"lang":"zh-CN"}})");
    }
}

TEST(FetchState, TheCachedStateWhileUpThenLocalFactsOnceTheSocketIsGone) {
    StateRig r;
    auto b = r.make();
    b->remember_state(daemon_state());
    // Nothing listens on the socket in this test, so a running daemon here can come only from the
    // remembered state.
    EXPECT_EQ(b->state()["daemon"]["running"], true) << "cached while up";
    // The failed connection is what marks the daemon as down; until then state goes on serving the
    // cached answer.
    EXPECT_EQ(b->fetch_state()["daemon"]["running"], false) << "no socket clears daemon_up";
    EXPECT_FALSE(b->lock_state()->daemon_up);
    // From here on state builds its answer from local facts, although a daemon state was
    // remembered before.
    EXPECT_EQ(b->state()["daemon"]["running"], false);
}

TEST(SettingsFollowUps, StateEvents) {
    struct Case {
        const char* key;
        json value;
        std::size_t events;
        const char* headline;  // of the event, when one is due
    };
    // Settings that change something in the snapshot send one event each. The language row expects
    // its event in the new language already, so the setting is in force before the event is built.
    // A language that is not offered changes nothing and sends none.
    const Case cases[] = {
        {"language", "en", 1, "Not isolated"},
        {"preferred_surface", "desktop", 1, "未隔离"},
        {"tray_color_icons", true, 1, "未隔离"},
        // Where the setting stands: nothing installed, so once isolation
        // is set up.
        {"allow_local_ports", json::array({8080}), 1, "未隔离"},
        {"custom_api_base", "https://api.example", 1, "未隔离"},
        {"enhanced_protection", true, 0, nullptr},
        {"autostart", false, 0, nullptr},
        {"language", "fr", 0, nullptr},
    };
    for (const auto& c : cases) {
        StateRig r;
        auto b = r.make();
        auto hooks = std::make_shared<testing::RecordingHooks>();
        b->start(hooks);  // no daemon: the subscriber's one attempt emits nothing
        (void)b->call("settings.set", {{"key", c.key}, {"value", c.value}});
        // Other events may be recorded as well, so just the state changes are counted.
        std::vector<testing::RecordingHooks::Emitted> got;
        for (const auto& e : hooks->events())
            if (e.event == "state:changed") got.push_back(e);
        ASSERT_EQ(got.size(), c.events) << c.key;
        // These rows have no event to index and a null headline, which must not reach the
        // comparison below.
        if (c.events == 0) continue;
        EXPECT_EQ(got[0].payload["headline"], c.headline) << c.key;
        if (std::string(c.key) == "preferred_surface") {
            // Index 2 is the desktop surface, as in the offline snapshot.
            EXPECT_EQ(got[0].payload["surfaces"][2]["selected"], true);
        }
    }
}

TEST(StagedExit, ToExit) {
    // The name and the expiry are what carry over from a staged key. Latency and route stay empty
    // because they come from a running daemon.
    EXPECT_EQ((StagedExit{StagedKeyExit{"2027-01-01", "/k", "# key", "Tokyo"}}.to_exit()),
              (Exit{ExitKind::Key, "Tokyo", std::nullopt, std::nullopt, "2027-01-01"}));
    // A key without an expiry gives an exit without one, not one with empty text.
    EXPECT_EQ((StagedExit{StagedKeyExit{std::nullopt, "/k", "# key", "Tokyo"}}.to_exit()),
              (Exit{ExitKind::Key, "Tokyo", std::nullopt, std::nullopt, std::nullopt}));
    // The shown name is the last field, h:1. The user name, the password and the full address have
    // no place in the exit.
    EXPECT_EQ((StagedExit{StagedProxyExit{"u", "p", "socks5://h:1", "h:1"}}.to_exit()),
              (Exit{ExitKind::Proxy, "h:1", std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace vorlo
