// The backend against the real daemon in its fixture mode. The daemon admits
// only the user it protects, the tests' unprivileged user, so CTest runs this
// program twice: as that user, and as the caller (as root it checks that
// another uid is refused).
#include "fixture_daemon.hpp"

namespace vorlo {
namespace {

// These cases turn protection on against a real daemon.
[[maybe_unused]] const bool kNoRealInstaller = [] {
    vorlo::testing::refuse_real_installer();
    return true;
}();

TEST(FixtureDaemon, StateGetReadsAsTheProtectedUser) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    DaemonRun d;
    d.start();
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = backend_for(app, d.socket());

    auto got = b->daemon_call(Command::StateGet, json::object(), 30s);
    ASSERT_TRUE(got) << got.error().detail();
    auto state = app_wire::read_state(*got);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->daemon.running);
    EXPECT_EQ(state->exit.kind, ExitKind::None);
    EXPECT_EQ(state->surfaces.size(), 3u);

    // The daemon's gates answer as daemon errors; the connection is kept.
    auto off = b->daemon_call_json(Command::ProtectOff, json::object(), 30s);
    EXPECT_EQ(off, (nlohmann::ordered_json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "CONFIRM_REQUIRED"}}));
    ASSERT_TRUE(b->call("settings.set", {{"key", "language"}, {"value", "en"}}));
    auto english = b->daemon_call(Command::StateGet, json::object(), 30s);
    ASSERT_TRUE(english) << english.error().detail();
    EXPECT_TRUE(app_wire::read_state(*english));
}

// With an install and the subscriber running: the protection commands reach
// the daemon's own handlers and the interface hears of the outcome twice,
// from the dispatcher at once and from the daemon's push.
TEST(FixtureDaemon, ProtectionCommandsWithAnInstall) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    DaemonRun d;
    d.start();
    d.receipt();
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = backend_for(app, d.socket());
    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    // The receipt is read on a tick; until then the daemon says NOT_INSTALLED.
    ASSERT_TRUE(wait_for([&] {
        auto on = b->daemon_call(Command::ProtectOn, json::object(), 30s);
        return on.ok();
    })) << d.output();
    auto lights = [&] {
        std::vector<std::string> out;
        for (const auto& e : hooks->events())
            if (e.event == "state:changed") out.push_back(e.payload.value("light", ""));
        return out;
    };

    const auto before = lights().size();
    auto off = b->call("protect.off", {{"confirm", true}});
    ASSERT_TRUE(off) << off.error().dump();
    EXPECT_EQ(*off, json({{"ok", true}}));
    EXPECT_GE(lights().size(), before + 1) << "the dispatcher's state follows at once";
    EXPECT_TRUE(wait_for([&] {
        const auto l = lights();
        return std::count(l.begin() + static_cast<std::ptrdiff_t>(before), l.end(), "off") >= 2;
    })) << "and the daemon's push shows protection off";

    ASSERT_TRUE(b->daemon_call(Command::ProtectOn, json::object(), 30s));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto window = b->call("protect.allow_temp", {{"confirm", true}, {"minutes", 500}});
    const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_TRUE(window) << window.error().dump();
    EXPECT_EQ((*window)["ok"], true) << window->dump();
    // The daemon runs in UTC; the window is capped at one hour.
    const std::string until = (*window)["until"].get<std::string>();
    EXPECT_GE(until, date::rfc3339_utc(now + 3600)) << until;
    EXPECT_LE(until, date::rfc3339_utc(later + 3600)) << until;
}

// The daemon's readable report is what lets the app call a proxy setting on
// the engine's own port ours.
TEST(FixtureDaemon, AnUpdateGoesFromTheFakeRootToTheDaemon) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    // One test key for the app's check and the daemon's install.
    testing::KeyPair kp;
    DaemonRun d;
    d.add_env("VASTEL_RELEASE_PUBKEYS=test-key1:" + kp.pk_hex());
    d.receipt();
    d.start();
    ASSERT_TRUE(d.serving()) << d.output();

    testing::TempDir release;
    const std::string bytes = "xar! the next release\n";
    testing::spit(release / "Vorlo-0.1.10.pkg", bytes);
    const std::string doc = json{{"v", 1},
                                 {"iss", "test-key1"},
                                 {"updated_at", 1767000000},
                                 {"version", "0.1.10"},
                                 {"notes_url", "https://vorlo.example/notes"},
                                 {"macos",
                                  {{"url", "file://" + (release / "Vorlo-0.1.10.pkg").string()},
                                   {"sha256", sha256_hex(bytes)},
                                   {"size", bytes.size()}}}}
                                .dump();
    testing::spit(release / "latest.json", doc);
    testing::spit(release / "latest.sig", kp.sign(doc) + "\n");

    testing::TempDir app;
    BackendConfig c = fake_root_config(d.root(), app, d.root() / "Users/alice");
    c.app_version = "0.1.7";
    c.release_url = "file://" + (release / "latest.json").string();
    c.release_keys = kp.keys("test-key1");
    auto b = RealBackend::create(c);

    auto got = b->call("update.apply", json::object());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"error_code":null,"ok":true,"version":"0.1.10"})") << d.log();
    EXPECT_NE(d.log().find("update.install: 0.1.10 installed"), std::string::npos) << d.log();
    EXPECT_FALSE(fs::exists(c.home / "Library/Application Support/app.brenmoor.desktop/updates/Vorlo-0.1.10.pkg"));
    EXPECT_EQ(b->lock_state()->update_check, UpdateCheck{});
}

TEST(FixtureDaemon, ARootClientIsRefused) {
    if (::geteuid() != 0 || !testing::test_user().cross_uid) GTEST_SKIP() << "needs root beside the protected user";
    DaemonRun d;
    d.start();
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = backend_for(app, d.socket());
    auto got = b->daemon_call(Command::StateGet, json::object(), 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), DaemonError::from_rpc(RpcError{ErrorCode::PermissionDenied, "PEER_REFUSED"}));
    EXPECT_EQ(b->daemon_call_json(Command::StateGet, json::object(), 30s),
              (nlohmann::ordered_json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "PEER_REFUSED"}}));
}

// The exit given before the install: staged while the daemon answers
// "NOT_INSTALLED", handed over once the app has installed and started its
// own daemon child; the child's end at teardown stops its engine and
// removes its socket.
TEST(FixtureDaemon, AnExitStagedBeforeTheInstallIsHandedOver) {
    const auto user = testing::test_user();
    if (::getuid() != user.uid) GTEST_SKIP() << "needs to run as the protected user";
    const std::string vasteld = vasteld_program();
    testing::ScopedEnv engine_env("VASTEL_SING_BOX", engine_program()), tz("TZ", "UTC");
    testing::TempDir root;
    testing::TempDir app;
    BackendConfig c = fake_root_config(root.path(), app);
    const fs::path socket = c.socket_path;
    // The app asks the proxy itself before it stages it.
    testing::HttpServer internet;
    testing::Microsocks socks(testing::free_port(), "bob", "hunter2-Pa55");
    ASSERT_TRUE(socks.ready());
    c.probe_target = BackendConfig::ProbeTarget{"127.0.0.1", internet.port()};
    auto b = RealBackend::create(c);
    const std::string socks_url = "socks5://127.0.0.1:" + std::to_string(socks.port());
    const json proxy = {{"url", socks_url}, {"user", "bob"}, {"pass", "hunter2-Pa55"}};
    {
        DaemonRun before(root);
        before.start();
        ASSERT_TRUE(before.serving()) << before.output();
        auto staged = b->call("exit.set_proxy", proxy);
        ASSERT_TRUE(staged) << staged.error().dump();
        EXPECT_EQ(*staged, (nlohmann::ordered_json{{"ok", true}, {"error_code", nullptr}}));
        ASSERT_TRUE(b->lock_state()->staged_exit);
        before.finish(SIGTERM);
    }

    testing::TempDir payload;
    build_payload(payload.path());
    const auto installed = testing::run_program(
        {vasteld, "install", "--id", "main", "--user", "alice", "--home", "/Users/alice", "--uid",
         std::to_string(user.uid), "--gid", std::to_string(user.gid), "--port", std::to_string(testing::free_port()),
         "--payload", payload.str(), "--root", root.str()},
        {"TZ=UTC", "PATH=/usr/bin:/bin"}, "");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    b->spawn_daemon_child(InstallPlan{.program = vasteld, .user = "alice", .home = "/Users/alice"});
    ASSERT_TRUE(b->wait_for_daemon(60s));
    EXPECT_TRUE(b->lock_state()->daemon_up);
    b->ensure_subscriber();
    const auto handed = b->apply_staged_exit();
    const fs::path state_dir = root / kStateDir.string();
    EXPECT_EQ(handed, nlohmann::ordered_json(json{{"ok", true}, {"error_code", nullptr}}))
        << testing::slurp(state_dir / "vasteld.log");
    EXPECT_FALSE(b->lock_state()->staged_exit);
    const std::string record = testing::slurp(state_dir / "exit.json");
    EXPECT_NE(record.find("127.0.0.1:" + std::to_string(socks.port())), std::string::npos) << record;
    auto state = b->call("state.get", json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["exit"]["kind"], "proxy");
    EXPECT_EQ((*state)["daemon"]["running"], true);

    // No path of a key file answers on the fixture network: refused, kept.
    const StagedExit key = StagedKeyExit{"2026-12", "/Users/alice/Downloads/k.conf", testing::key_file(), "U1"};
    b->lock_state()->staged_exit = key;
    const auto refused = b->apply_staged_exit();
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(b->lock_state()->staged_exit, key);

    // The proxy again, so that the engine runs when the app goes.
    ASSERT_TRUE(b->call("exit.set_proxy", proxy));
    EXPECT_FALSE(b->lock_state()->staged_exit);
    const std::string engine = (root.path() / "usr/local/libexec/brenmoor/sing-box").string();
    ASSERT_TRUE(wait_for([&] { return processes_naming(engine).size() == 1; })) << testing::slurp(state_dir / "vasteld.log");
    // The subscriber may hold the backend a moment longer: the teardown then
    // runs on its thread.
    b.reset();
    EXPECT_TRUE(wait_for([&] { return !fs::exists(socket) && processes_naming(root.str()).empty(); }))
        << testing::slurp(state_dir / "vasteld.log");
    EXPECT_EQ(processes_naming(root.str()), std::vector<std::string>{});
}

// The whole first press: no daemon, an exit staged towards a loopback
// proxy, the built daemon installed on a fake root and started as the app's
// child, which then holds the exit.
TEST(FixtureDaemon, ProtectOnInstallsOnAFakeRootAndHandsTheExitOver) {
    const auto user = testing::test_user();
    if (::getuid() != user.uid) GTEST_SKIP() << "needs to run as the protected user";
    ASSERT_TRUE(::getpwuid(user.uid)) << "the test user has no name";
    testing::Tinyproxy proxy(testing::free_port());
    ASSERT_TRUE(proxy.ready());
    FakeRootApp a;
    ASSERT_TRUE(a.steered);
    auto& b = a.b;
    auto& hooks = a.hooks;
    const BackendConfig& c = a.c;

    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    ASSERT_TRUE(b->call("exit.set_proxy", {{"url", url}}));
    ASSERT_TRUE(b->lock_state()->staged_exit);

    const fs::path& state_dir = a.state_dir;
    auto on = b->call("protect.on", json::object());
    ASSERT_TRUE(on) << on.error().dump();
    ASSERT_EQ(*on, json({{"ok", true}, {"error_code", nullptr}}))
        << on->dump() << testing::slurp(state_dir / "vasteld.log");

    std::vector<int> percents;
    for (const auto& e : hooks->events())
        if (e.event == "progress" && e.payload.value("op", "") == "protect.on")
            percents.push_back(e.payload.value("percent", -1));
    EXPECT_EQ(percents, (std::vector<int>{5, 40, 60, 100}));
    // A new daemon starts with protection on: its log shows no protect.on.
    const std::string log = testing::slurp(state_dir / "vasteld.log");
    EXPECT_EQ(log.find("protect.on"), std::string::npos) << log;

    const std::string record = testing::slurp(c.data_dir / "install.json");
    const auto parsed = nlohmann::ordered_json::parse(record);
    EXPECT_EQ(parsed.dump(), record) << "compact";
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "gid", "port", "steps", "warnings"})) << record;

    EXPECT_FALSE(b->lock_state()->staged_exit);
    EXPECT_TRUE(b->keeper()->child_pid());
    const std::string exit_record = testing::slurp(state_dir / "exit.json");
    EXPECT_NE(exit_record.find(std::to_string(proxy.port())), std::string::npos) << exit_record;
    auto state = b->call("state.get", json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["exit"]["kind"], "proxy") << state->dump();
    EXPECT_EQ((*state)["daemon"]["running"], true);

    // Installed now: the next press is the daemon's own.
    auto again = b->call("protect.on", json::object());
    ASSERT_TRUE(again) << again.error().dump();
    auto direct = b->daemon_call(Command::ProtectOn, json{{"session_minutes", nullptr}}, 30s);
    ASSERT_TRUE(direct) << direct.error().detail();
    EXPECT_EQ(json(*again), json(*direct));

    EXPECT_TRUE(a.ended());
}

// A first start that fails because the staged proxy went away, then a
// corrected channel given to the installed daemon: taken only after its
// direct probe, it brings protection up. A later change to a wrong password
// is refused and the working channel stays in use. The app and the daemon
// child both probe for real, towards a stand-in internet.
TEST(FixtureDaemon, AFailedStartThenACorrectedChannelProtectsAndAFailedChangeKeepsIt) {
    const auto user = testing::test_user();
    if (::getuid() != user.uid) GTEST_SKIP() << "needs to run as the protected user";
    ASSERT_TRUE(::getpwuid(user.uid)) << "the test user has no name";
    std::optional<testing::Microsocks> gone(std::in_place, testing::free_port(), "vorlo", "right-pw");
    testing::Microsocks socks(testing::free_port(), "vorlo", "right-pw");
    ASSERT_TRUE(gone->ready() && socks.ready());
    FakeRootApp a(true);
    ASSERT_TRUE(a.steered);
    auto& b = a.b;
    const fs::path& state_dir = a.state_dir;
    auto set = [&](std::uint16_t port, const char* pass) {
        auto got = b->call("exit.set_proxy", {{"url", "socks5://127.0.0.1:" + std::to_string(port)},
                                              {"user", "vorlo"},
                                              {"pass", pass}});
        EXPECT_TRUE(got) << got.error().dump();
        return got ? json(*got) : json();
    };

    ASSERT_EQ(set(gone->port(), "right-pw"), json({{"ok", true}, {"error_code", nullptr}}));
    gone.reset();
    auto on = b->call("protect.on", json::object());
    ASSERT_TRUE(on) << on.error().dump();
    EXPECT_EQ((*on)["ok"], false) << on->dump() << testing::slurp(state_dir / "vasteld.log");
    EXPECT_EQ((*on)["error_code"], "PROXY_UNREACHABLE") << on->dump();
    EXPECT_TRUE(b->lock_state()->staged_exit);

    // Back at the channel step: the corrected address.
    EXPECT_EQ(set(socks.port(), "right-pw"), json({{"ok", true}, {"error_code", nullptr}}))
        << testing::slurp(state_dir / "vasteld.log");
    EXPECT_FALSE(b->lock_state()->staged_exit);
    const std::string name = "127.0.0.1:" + std::to_string(socks.port());
    auto protected_now = [&] {
        auto state = b->call("state.get", json::object());
        return state && (*state)["exit"]["name"] == name && (*state)["evidence"]["rules_present"] == true &&
               (*state)["evidence"]["probe_v4_ok"] == true;
    };
    ASSERT_TRUE(wait_for(protected_now)) << testing::slurp(state_dir / "vasteld.log");
    const std::string secret = testing::slurp(state_dir / "secrets/proxy.json");

    EXPECT_EQ(set(socks.port(), "wrong-pw"),
              json({{"ok", false}, {"error_code", "PROXY_AUTH_REJECTED"}, {"detail", "PROXY_AUTH_REJECTED"}}));
    EXPECT_EQ(testing::slurp(state_dir / "secrets/proxy.json"), secret);
    EXPECT_TRUE(protected_now()) << testing::slurp(state_dir / "vasteld.log");
    auto tested = b->call("exit.test", json::object());
    ASSERT_TRUE(tested) << tested.error().dump();
    EXPECT_EQ((*tested)["ok"], true) << tested->dump() << testing::slurp(state_dir / "vasteld.log");

    EXPECT_TRUE(a.ended());
}

// With isolation off the installed daemon still asks a user proxy before it
// takes it: a dead port and a wrong password (tinyproxy's Basic auth,
// microsocks' user and password) are refused with their codes, and the stored
// channel stays, in the state the page is sent as in state.get. A working
// change is what the page is sent at once, and a share link, which only the
// engine speaks, is answered as stored, not tried.
TEST(FixtureDaemon, WithIsolationOffOnlyAChannelThatAnsweredReplacesTheStoredOne) {
    const auto user = testing::test_user();
    if (::getuid() != user.uid) GTEST_SKIP() << "needs to run as the protected user";
    ASSERT_TRUE(::getpwuid(user.uid)) << "the test user has no name";
    testing::Tinyproxy first(testing::free_port());
    testing::Tinyproxy basic(testing::free_port(), "vorlo", "right-pw");
    testing::Microsocks socks(testing::free_port(), "vorlo", "right-pw");
    ASSERT_TRUE(first.ready() && basic.ready() && socks.ready());
    FakeRootApp a(true);
    ASSERT_TRUE(a.steered);
    auto& b = a.b;
    auto& hooks = a.hooks;
    const fs::path& state_dir = a.state_dir;
    auto log = [&] { return a.log(); };

    const std::string first_name = "127.0.0.1:" + std::to_string(first.port());
    ASSERT_TRUE(b->call("exit.set_proxy", {{"url", "http://" + first_name}}));
    auto on = b->call("protect.on", json::object());
    ASSERT_TRUE(on && (*on)["ok"] == true) << (on ? on->dump() : on.error().dump()) << log();
    auto off = b->call("protect.off", {{"confirm", true}});
    ASSERT_TRUE(off && (*off)["ok"] == true) << log();
    const std::string secret = testing::slurp(state_dir / "secrets/proxy.json");

    // The exit the daemon names now, and the one the page was last sent.
    auto daemon_names = [&] {
        auto state = b->call("state.get", json::object());
        return state ? (*state)["exit"].value("name", "") : std::string("no state");
    };
    auto page_names = [&] {
        const auto events = hooks->events();
        for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (e->event == "state:changed") return e->payload["exit"].value("name", "");
        return std::string("nothing sent");
    };
    auto set = [&](const std::string& url, const char* pass) {
        auto got = b->call("exit.set_proxy", {{"url", url}, {"user", "vorlo"}, {"pass", pass}});
        EXPECT_TRUE(got) << got.error().dump();
        return got ? json(*got) : json();
    };
    const struct {
        const char* what;
        std::string url;
        const char* pass;
        const char* code;
    } refused[] = {
        {"a port nobody listens on", "socks5://127.0.0.1:" + std::to_string(testing::free_port()), "right-pw",
         "PROXY_UNREACHABLE"},
        {"a wrong password to microsocks", "socks5://127.0.0.1:" + std::to_string(socks.port()), "wrong-pw",
         "PROXY_AUTH_REJECTED"},
        {"a wrong password to tinyproxy", "http://127.0.0.1:" + std::to_string(basic.port()), "wrong-pw",
         "PROXY_AUTH_REJECTED"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(set(r.url, r.pass), json({{"ok", false}, {"error_code", r.code}, {"detail", r.code}})) << log();
        EXPECT_EQ(testing::slurp(state_dir / "secrets/proxy.json"), secret);
        EXPECT_EQ(daemon_names(), first_name);
        EXPECT_EQ(page_names(), first_name);
    }
    EXPECT_EQ(log().find("own channel 127.0.0.1:" + std::to_string(socks.port()) + " stored"), std::string::npos);

    // A working change: the page is sent the new channel with the answer.
    const std::string socks_name = "127.0.0.1:" + std::to_string(socks.port());
    EXPECT_EQ(set("socks5://" + socks_name, "right-pw"), json({{"ok", true}, {"error_code", nullptr}})) << log();
    EXPECT_EQ(page_names(), socks_name);
    EXPECT_EQ(daemon_names(), socks_name);

    auto link = b->call("exit.set_proxy", {{"url", "trojan://pw@tunnel.example.com:443#Osaka"}});
    ASSERT_TRUE(link) << link.error().dump();
    EXPECT_EQ(json(*link), json({{"ok", true}, {"error_code", nullptr}, {"tried", false}})) << log();
    EXPECT_EQ(page_names(), "Osaka");
    EXPECT_EQ(daemon_names(), "Osaka");

    EXPECT_TRUE(a.ended());
}

// The app after its first press: the built daemon installed on a fake root
// and running as the app's child, with an exit towards a loopback proxy.
struct InstalledApp : FakeRootApp {
    testing::Tinyproxy proxy{testing::free_port()};

    // The backend goes before the proxy its daemon child may still use.
    ~InstalledApp() { b.reset(); }
    // The staged exit and protect.on: whether the install went through.
    bool press() {
        const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
        if (!b->call("exit.set_proxy", {{"url", url}})) return false;
        auto on = b->call("protect.on", json::object());
        return on && (*on)["ok"] == true;
    }
    std::vector<json> shown_since(std::size_t from, std::size_t* consents) const {
        std::vector<json> shown;
        const auto events = hooks->events();
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].event == "consent:required") ++*consents;
            if (events[i].event == "state:changed") shown.push_back(events[i].payload);
        }
        return shown;
    }
};

// Leaving again: the installed child daemon undoes its own install, the app
// removes its files and shows an uninstalled system; a later press installs
// once more.
TEST(FixtureDaemon, UninstallThroughTheDaemonThenInstallAgain) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    InstalledApp a;
    ASSERT_TRUE(a.steered);
    ASSERT_TRUE(a.proxy.ready());
    ASSERT_TRUE(a.press());
    ASSERT_TRUE(fs::exists(a.plist));
    ASSERT_TRUE(fs::exists(a.receipt));
    // Settings of this install, in effect; an install after the uninstall
    // starts without them.
    const fs::path ports_file = a.root.path() / "Library/Application Support/Brenmoor/main/allow-local-ports";
    auto managed = [&] {
        std::string text;
        const fs::path dir = a.root.path() / "Library/Application Support/ClaudeCode";
        if (fs::exists(dir))
            for (const auto& e : fs::recursive_directory_iterator(dir))
                if (e.is_regular_file() && e.path().extension() == ".json") text += testing::slurp(e.path());
        return text;
    };
    ASSERT_EQ((*a.b->call("settings.set", {{"key", "allow_local_ports"}, {"value", {7890}}}))["applied"], true);
    ASSERT_EQ((*a.b->call("settings.set", {{"key", "custom_api_base"}, {"value", "https://gw.example.org"}}))["applied"],
              true);
    ASSERT_EQ(testing::slurp(ports_file), "7890\n");
    ASSERT_NE(managed().find("https://gw.example.org"), std::string::npos) << managed();

    const std::size_t before = a.hooks->events().size();
    auto off = a.b->call("uninstall.run", {{"confirm", true}});
    ASSERT_TRUE(off) << off.error().dump();
    EXPECT_EQ(off->dump(), R"({"kept":[],"ok":true})");
    EXPECT_FALSE(a.b->keeper()->child_pid());
    EXPECT_TRUE(wait_for([&] { return processes_naming(a.root.str()).empty(); })) << "ended and reaped";
    EXPECT_FALSE(fs::exists(a.plist));
    EXPECT_FALSE(fs::exists(a.receipt));
    EXPECT_FALSE(fs::exists(a.c.data_dir / "install.json"));
    EXPECT_EQ(a.hooks->autostart_calls(), std::vector<bool>{false});
    std::size_t consents = 0;
    const auto shown = a.shown_since(before, &consents);
    EXPECT_EQ(consents, 0u);
    // The daemon may still push a state of its own while it winds down; the
    // uninstall's own state comes last.
    ASSERT_GE(shown.size(), 1u);
    EXPECT_EQ(shown.back()["light"], "off") << shown.back();
    EXPECT_EQ(shown.back()["detail"], "已恢复原样") << shown.back();
    auto state = a.b->call("state.get", json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["light"], "off");
    EXPECT_EQ((*state)["detail"], "已恢复原样");

    ASSERT_TRUE(a.press());
    EXPECT_TRUE(fs::exists(a.plist));
    EXPECT_FALSE(a.b->lock_state()->uninstalled);
    EXPECT_EQ(a.b->settings()["custom_api_base"], nullptr);
    EXPECT_EQ(managed().find("https://gw.example.org"), std::string::npos) << managed();
    EXPECT_EQ(fs::exists(ports_file) ? testing::slurp(ports_file).find("7890") : std::string::npos, std::string::npos);

    EXPECT_TRUE(a.ended());
}

// The daemon gone but its property list still there: one prompt, then the
// daemon program's own uninstall run on the fake root.
TEST(FixtureDaemon, UninstallWithoutADaemonRunsTheProgram) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    InstalledApp a;
    ASSERT_TRUE(a.steered);
    ASSERT_TRUE(a.proxy.ready());
    ASSERT_TRUE(a.press());
    ASSERT_TRUE(a.b->keeper()->child_pid());
    a.b->keeper()->stop();
    ASSERT_TRUE(fs::exists(a.plist));

    const std::size_t before = a.hooks->events().size();
    auto off = a.b->call("uninstall.run", {{"confirm", true}});
    ASSERT_TRUE(off) << off.error().dump();
    EXPECT_EQ(off->dump(), R"({"kept":[],"ok":true})");
    std::size_t consents = 0;
    const auto shown = a.shown_since(before, &consents);
    EXPECT_EQ(consents, 1u);
    // The event stream's loss of the ended daemon is shown too, on its own
    // thread and so before or after the uninstall; both show the same end.
    ASSERT_GE(shown.size(), 1u);
    ASSERT_LE(shown.size(), 2u);
    EXPECT_EQ(shown.back()["light"], "off") << shown.back();
    EXPECT_EQ(shown.back()["detail"], "已恢复原样") << shown.back();
    EXPECT_FALSE(fs::exists(a.plist));
    EXPECT_FALSE(fs::exists(a.receipt));
    EXPECT_FALSE(fs::exists(a.c.data_dir / "install.json"));
}

}  // namespace
}  // namespace vorlo
