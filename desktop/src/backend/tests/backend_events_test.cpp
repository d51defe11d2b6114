// The backend's side of the event connection and its emitters: what reaches
// the shell for each daemon event, and the payloads the emitters build.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "backend/events.hpp"
#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "core/copy.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

// Ends the subscriber at its first pause and tells the test it did.
class ParkingPacer final : public Pacer {
public:
    // The clock stands still at the epoch, so no wait the subscriber measures through it can run
    // out during a test.
    std::chrono::steady_clock::time_point now() override { return {}; }
    void sleep(std::chrono::milliseconds) override {}
    // Runs on the subscriber's thread. The length asked for is recorded before the waiter is
    // woken, and false comes back without any waiting, so a pause of 2000 ms costs the test
    // nothing.
    bool pause(std::chrono::milliseconds total, const std::atomic<bool>&) override {
        std::lock_guard lock(m_);
        pauses_.push_back(total.count());
        cv_.notify_all();
        return false;
    }
    // Gives the lengths in milliseconds of the pauses asked for so far. After 20 s without one it
    // returns an empty list instead of failing, so a caller that needs the pause has to check the
    // result.
    std::vector<long> wait_parked() {
        std::unique_lock lock(m_);
        // The predicate also covers a pause that came before this call: pauses_ is already filled
        // then, and the wait returns at once although the notification is long past.
        cv_.wait_for(lock, 20s, [&] { return !pauses_.empty(); });
        return pauses_;
    }

private:
    // Guards pauses_, which the subscriber's thread writes and the test's thread reads.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<long> pauses_;
};

// A complete state such as the daemon would send. Tests vary the headline to tell one state from
// another, and look for the exit name proxy.example:8080 again once the daemon is gone, so
// changing it here breaks them.
State daemon_state(std::string headline) {
    State s;
    s.light = Light::Protected;
    s.headline = std::move(headline);
    s.daemon = {true, "0.1.7", Platform::Macos};
    s.exit = {ExitKind::Proxy, "proxy.example:8080", 40u, Route::Proxy, std::nullopt};
    s.surfaces = {{SurfaceId::Terminal, "Terminal", 95, Band::High, true, true, false},
                  {SurfaceId::Remote, "Remote", 80, Band::High, true, false, false}};
    return s;
}

// The subscriber is refused, so only the test's own calls reach the backend.
struct EventsRig {
    // Members are destroyed in reverse order, so the rig's own reference to the backend, declared
    // last, is dropped while the daemon, the hooks and the rig's files still exist.
    testing::BackendRig rig;
    std::shared_ptr<ParkingPacer> pacer = std::make_shared<ParkingPacer>();
    std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
    // Empty when the rig is built without an answer function. commands() reads through it
    // unchecked, so call that only on a rig that was given one.
    std::optional<FakeDaemon> daemon;
    std::shared_ptr<RealBackend> b;

    // The order matters: the fake daemon listens before the backend starts, and the constructor
    // returns after the subscriber has parked. From then on no event of the subscriber's can slip
    // between a test's own calls and upset its counts.
    explicit EventsRig(std::function<std::vector<FakeStep>(const FakeRequest&)> answer = nullptr) {
        if (answer) {
            // The answer function is copied into the handler because the handler outlives this
            // constructor's parameter. What a test's lambda captures by reference must in turn
            // outlive the rig.
            daemon.emplace(rig.socket(), [answer](const FakeRequest& req) -> std::vector<FakeStep> {
                if (req.request.cmd == "subscribe")
                    return {FakeStep::answer(Response::failure(0, RpcError{ErrorCode::PermissionDenied, "X"}))};
                return answer(req);
            });
        }
        BackendSeams seams;
        seams.pacer = pacer;
        seams.unix_now = [] { return std::int64_t{1767225600}; };
        // No Claude install is reported, so the results do not depend on what the machine running
        // the tests has on it.
        seams.scan_installs = [](const std::filesystem::path&) { return std::vector<health::ClaudeInstall>{}; };
        b = RealBackend::create(rig.config(), seams);
        b->start(hooks);
        pacer->wait_parked();
    }
    // A fresh object for each call, over the same backend. What a test expects to carry over from
    // one event to the next, such as daemon_up or the remembered exit, therefore has to live in
    // the backend.
    BackendEvents events() const { return BackendEvents(b); }
    // The requests in order of arrival, each as its name, a space and its arguments as JSON. The
    // JSON library sorts object keys, so the text can be compared whole. The subscriber's own
    // request is left out because the rig causes it, not the test.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& r : daemon->requests())
            if (r.request.cmd != "subscribe") out.push_back(r.request.cmd + " " + r.request.args.dump());
        return out;
    }
};

// No language is set here, so this also pins Chinese as the default. The daemon's texts are
// Chinese already, so the pushed state can go out without another request.
TEST(BackendEvents, StateChangedInChineseUsesThePushedState) {
    // Were the backend to ask, it would get an empty object, which is no state; the request itself
    // would show up in commands() below.
    EventsRig r([](const FakeRequest& req) { return std::vector<FakeStep>{FakeDaemon::ok(req, {})}; });
    const State pushed = daemon_state("已隔离");
    r.events().on_event("state.changed", pushed.to_value());
    const auto events = r.hooks->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "state:changed");
    EXPECT_EQ(events[0].payload["headline"], "已隔离");
    EXPECT_EQ(events[0].payload["daemon"]["running"], true);
    EXPECT_TRUE(r.commands().empty()) << "no request in Chinese";
    auto st = r.b->lock_state();
    EXPECT_TRUE(st->daemon_up);
    ASSERT_TRUE(st->cached_state);
    EXPECT_EQ(st->cached_state->headline, "已隔离");
}

// The pushed texts are Chinese, so in English the state is fetched once more with lang en. When
// that answer cannot be read as a state, the pushed one is shown after all: a Chinese headline is
// better than a lost change.
TEST(BackendEvents, StateChangedInEnglishAsksAgain) {
    struct Case {
        const char* name;
        json answer;
        const char* want_headline;
    };
    const Case cases[] = {
        {"answer reads", daemon_state("Isolated").to_value(), "Isolated"},
        {"answer is not a state", json{{"light", "off"}}, "已隔离"},
    };
    for (const auto& c : cases) {
        EventsRig r([&](const FakeRequest& req) { return std::vector<FakeStep>{FakeDaemon::ok(req, c.answer)}; });
        ASSERT_TRUE(r.b->call("settings.set", {{"key", "language"}, {"value", "en"}}));
        // Both counts are taken after the language change, so whatever that call emits or asks is
        // not charged to the pushed event.
        const auto before = r.hooks->events().size();
        const auto asked_before = r.commands().size();
        r.events().on_event("state.changed", daemon_state("已隔离").to_value());
        const auto events = r.hooks->events();
        // Exactly one more event: the Chinese state is not shown first and then replaced by the
        // English one.
        ASSERT_EQ(events.size(), before + 1) << c.name;
        EXPECT_EQ(events.back().payload["headline"], c.want_headline) << c.name;
        const auto cmds = r.commands();
        ASSERT_EQ(cmds.size(), asked_before + 1) << c.name;
        EXPECT_EQ(cmds.back(), R"(state.get {"lang":"en"})") << c.name;
    }
}

// Names must match exactly, in case and punctuation, and a state.changed payload must read as a
// whole state. An object with just a light, or an array, is dropped without an event; names that
// are not known are dropped too.
TEST(BackendEvents, Mapping) {
    struct Case {
        const char* name;
        json payload;
        std::vector<std::string> want;  // event names that reach the shell
    };
    const Case cases[] = {
        {"progress", {{"op", "protect.on"}, {"percent", 40}, {"text", "x"}}, {"progress"}},
        {"error", {{"code", "OFFLINE"}}, {"error"}},
        {"consent.required", {{"kind", "system_password"}}, {"consent:required"}},
        {"state.changed", {{"light", "off"}}, {}},
        {"state.changed", json::array(), {}},
        {"State.changed", daemon_state("x").to_value(), {}},
        {"state:changed", daemon_state("x").to_value(), {}},
        {"subscribed", json::object(), {}},
        {"", json::object(), {}},
    };
    // This rig has no daemon, so nothing here can be answered by a request: what reaches the shell
    // comes from the event alone.
    EventsRig r;
    for (const auto& c : cases) {
        const auto before = r.hooks->events().size();
        r.events().on_event(c.name, c.payload);
        const auto events = r.hooks->events();
        // Collects all that was added since the call, so an event that reached the shell twice
        // would fail as well as one that did not reach it.
        std::vector<std::string> got;
        for (auto i = before; i < events.size(); ++i) got.push_back(events[i].event);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Scanning bytes is enough: UTF-8 continuation bytes lie in 0x80 to 0xBF and cannot be taken for a
// lead byte. 隔 is E9 9A 94 and is found at its first byte; the ellipsis in the English texts is E2
// 80 A6 and is not counted.
bool has_cjk(const std::string& text) {
    // Every code point of the CJK blocks and their punctuation is three bytes
    // long, led by 0xE3 to 0xE9 (U+3000 to U+9FFF) or 0xEF 0xBC/0xBD (full width forms).
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; 0xE9 would then be negative and fail the range test below.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xE3 && c <= 0xE9) return true;
        // The length is checked first, so a text cut off after 0xEF is not read past its end. The
        // full width comma, EF BC 8C, is caught here.
        if (c == 0xEF && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) == 0xBC || static_cast<unsigned char>(text[i + 1]) == 0xBD))
            return true;
    }
    return false;
}

// What the daemon sends (its texts are fixed Chinese) and what the shell
// gets in each interface language.
TEST(BackendEvents, DaemonProgressInTheInterfaceLanguage) {
    // One row gives the daemon's text and both results. Chinese is not simply passed through:
    // 正在装围栏 reaches the page as 正在开启隔离…, so a known step is reworded in both languages.
    struct Case {
        const char* op;
        int percent;
        const char* wire;
        const char* en;  // empty: the page's own text for the operation
        const char* zh;
    };
    const Case cases[] = {
        {"protect.on", 20, "正在装围栏", "Turning isolation on…", "正在开启隔离…"},
        {"protect.on", 60, "正在启动引擎", "Connecting to your channel…", "正在连接通道…"},
        {"protect.on", 100, "完成", "Done", "完成"},
        {"exit.import_key", 10, "正在校验密钥文件", "Checking the key file…", "正在校验密钥文件…"},
        {"exit.import_key", 30, "正在保存密钥", "Saving the key…", "正在保存密钥…"},
        {"exit.import_key", 50, "正在选最快的线路…", "Picking the fastest route…", "正在选最快的线路…"},
        {"exit.import_key", 90, "正在启动引擎", "Connecting to your channel…", "正在连接通道…"},
        {"claude.relaunch", 10, "正在关闭围栏外的 Claude", "Closing Claude outside isolation…", "正在关掉隔离外的 Claude…"},
        {"claude.relaunch", 70, "正在重新打开", "Reopening Claude…", "正在重新打开 Claude…"},
        {"claude.relaunch", 100, "完成", "Done", "完成"},
        {"update.apply", 40, "正在安装新版本", "Installing the new version…", "正在安装新版本…"},
        {"update.apply", 80, "正在更新后台服务", "Updating the background service…", "正在更新后台服务…"},
        {"update.apply", 100, "完成", "Done", "完成"},
        // A step the app does not know: the Chinese interface keeps the
        // daemon's text, the English one says its own.
        {"protect.on", 55, "正在做别的", "", "正在做别的"},
        {"health.run", 20, "正在检查", "", "正在检查"},
    };
    EventsRig r;
    for (const char* lang : {"zh-CN", "en"}) {
        // The language is changed on a running backend, so the second pass also shows that later
        // events follow the new setting.
        ASSERT_TRUE(r.b->call("settings.set", {{"key", "language"}, {"value", lang}}));
        for (const auto& c : cases) {
            r.events().on_event("progress", {{"op", c.op}, {"percent", c.percent}, {"text", c.wire}});
            const auto got = r.hooks->events().back();
            ASSERT_EQ(got.event, "progress");
            const std::string want = std::string(lang) == "en" ? c.en : c.zh;
            // The whole payload is compared: op and percent go through unchanged, and no key is
            // added or lost, even where the English text is empty.
            EXPECT_EQ(got.payload, (json{{"op", c.op}, {"percent", c.percent}, {"text", want}})) << lang << " " << c.wire;
            EXPECT_FALSE(std::string(lang) == "en" && has_cjk(got.payload["text"])) << c.wire;
        }
    }
}

// The daemon's own events come in its default language: the app tells them
// from their code in its own.
TEST(BackendEvents, DaemonErrorInTheInterfaceLanguage) {
    const json unreachable = {{"code", "PROXY_UNREACHABLE"}, {"headline", "已阻断"}, {"detail", "连不上隔离通道"},
                              {"action", {{"id", "change_exit"}, {"label", "更换通道"}}}};
    // A code the app has no copy for. Chinese keeps the daemon's words; English cannot show them
    // and falls back to the internal error's copy, so the page then sees that code instead of
    // SOMETHING_NEW.
    const json unknown = {{"code", "SOMETHING_NEW"}, {"headline", "新的"}, {"detail", "新的问题"}, {"action", nullptr}};
    const copy::ErrorCopy& internal = copy::error_copy(ErrorCode::InternalError);
    // Built from the same copy table the app uses, so rewording the internal error does not break
    // this test.
    const json internal_en = ErrorEvent::make(ErrorCode::InternalError, internal.headline(Language::En),
                                              internal.detail(Language::En), internal.action_in(Language::En))
                                 .to_value();
    struct Case {
        const char* lang;
        json payload;
        json want;
    };
    // For a known code in English the headline, the detail and the action's label are replaced,
    // while the code and the action's id stay, since those are identifiers and not text.
    const Case cases[] = {
        {"en", unreachable,
         {{"code", "PROXY_UNREACHABLE"}, {"headline", "Blocked"}, {"detail", "Can't reach the channel"},
          {"action", {{"id", "change_exit"}, {"label", "Change channel"}}}}},
        {"zh-CN", unreachable, unreachable},
        {"en", unknown, internal_en},
        {"zh-CN", unknown, unknown},
    };
    EventsRig r;
    for (const auto& c : cases) {
        ASSERT_TRUE(r.b->call("settings.set", {{"key", "language"}, {"value", c.lang}}));
        r.events().on_event("error", c.payload);
        // Changing the language may emit events of its own, so the last event is the one to look
        // at.
        const auto got = r.hooks->events().back();
        ASSERT_EQ(got.event, "error");
        EXPECT_EQ(got.payload, c.want) << c.lang << " " << c.payload.dump();
        EXPECT_FALSE(std::string(c.lang) == "en" && has_cjk(got.payload.dump())) << got.payload.dump();
    }
}

// EventsRig is no use here because it starts the backend in its constructor, and the first half
// needs a backend that has no hooks yet.
TEST(BackendEvents, NothingBeforeHooksAndNothingOnceTheBackendIsGone) {
    testing::BackendRig rig;
    auto pacer = std::make_shared<ParkingPacer>();
    BackendSeams seams;
    seams.pacer = pacer;
    seams.scan_installs = [](const std::filesystem::path&) { return std::vector<health::ClaudeInstall>{}; };
    auto b = RealBackend::create(rig.config(), seams);
    BackendEvents events(b);
    events.on_event("progress", json::object());
    events.on_disconnected(true);
    b->emit_error(ErrorCode::Offline);
    b->progress("clean.run", 10, "x");

    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    pacer->wait_parked();  // no daemon: the first attempt failed, silently
    EXPECT_TRUE(hooks->events().empty()) << "nothing emitted before start is kept";

    // Drops the test's reference. The events object must not keep the backend alive: if it did,
    // the calls below would still find the hooks and emit.
    b.reset();
    events.on_event("progress", json::object());
    events.on_connected();
    events.on_disconnected(true);
    EXPECT_TRUE(hooks->events().empty());
}

// The flag of on_disconnected decides what is shown: both values forget the daemon, but just true,
// for a connection that had been made, emits a state. A start without a daemon thus stays quiet.
TEST(BackendEvents, ConnectedFetchesAndDisconnectedForgets) {
    EventsRig r([](const FakeRequest& req) {
        return std::vector<FakeStep>{FakeDaemon::ok(req, daemon_state("已隔离").to_value())};
    });
    // There is no pushed state to use at this point, so the state is asked for even in Chinese.
    r.events().on_connected();
    auto events = r.hooks->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "state:changed");
    EXPECT_EQ(events[0].payload["daemon"]["running"], true);
    EXPECT_EQ(r.commands(), std::vector<std::string>{R"(state.get {"lang":"zh-CN"})"});
    EXPECT_TRUE(r.b->lock_state()->daemon_up);

    r.events().on_disconnected(false);
    EXPECT_EQ(r.hooks->events().size(), 1u) << "the first failed attempt emits nothing";
    {
        // In a block of its own so that st is gone before the next call into the backend.
        auto st = r.b->lock_state();
        EXPECT_FALSE(st->daemon_up);
        EXPECT_FALSE(st->cached_state);
    }

    // Connected again so that there is something to lose. The count goes from 1 to 2 on connecting
    // and to 3 on the loss.
    r.events().on_connected();
    r.events().on_disconnected(true);
    events = r.hooks->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].event, "state:changed");
    EXPECT_EQ(events[2].payload["daemon"]["running"], false) << "built from local facts";
    // The cached state was seen to be forgotten above, yet the exit is still named: it is
    // remembered apart from that state.
    EXPECT_EQ(events[2].payload["exit"]["name"], "proxy.example:8080") << "the remembered exit";
}

// Made again at once and lost again at once: then it is told.
TEST(BackendEvents, ASubscriptionLostTwiceShowsTheLocalStateAndRetriesAfter2s) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& req) -> std::vector<FakeStep> {
        // Each subscription is accepted and then closed, so the backend gets as far as connected
        // every time before it loses the connection.
        if (req.request.cmd == "subscribe") return {FakeDaemon::ok(req, {{"subscribed", true}}), FakeStep::close()};
        return {FakeDaemon::ok(req, daemon_state("已隔离").to_value())};
    });
    auto pacer = std::make_shared<ParkingPacer>();
    BackendSeams seams;
    seams.pacer = pacer;
    seams.scan_installs = [](const std::filesystem::path&) { return std::vector<health::ClaudeInstall>{}; };
    auto b = RealBackend::create(rig.config(), seams);
    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    // A single pause of 2000 ms shows that the first loss was followed by a new attempt without
    // any pause. The pacer ends the subscriber there, so no third attempt adds events.
    EXPECT_EQ(pacer->wait_parked(), std::vector<long>{2000});
    const auto events = hooks->events();
    // Connected, connected, disconnected: the first loss emits nothing, so a brief break does not
    // flash a stopped daemon on the page.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload["daemon"]["running"], true) << "on_connected's fresh state";
    EXPECT_EQ(events[1].payload["daemon"]["running"], true) << "subscribed again at once";
    EXPECT_EQ(events[2].payload["daemon"]["running"], false) << "then one from local facts";
    EXPECT_FALSE(b->lock_state()->daemon_up);
}

// from counts in the list of all events, not of states: with from 3, the first three events are
// skipped whatever they are, and the states among the rest are returned.
std::vector<json> states_of(testing::RecordingHooks& hooks, std::size_t from = 0) {
    std::vector<json> out;
    const auto events = hooks.events();
    for (auto i = from; i < events.size(); ++i)
        if (events[i].event == "state:changed") out.push_back(events[i].payload);
    return out;
}

// Snapshots are built on several threads; one built before a newer one was
// sent is older than it and never follows it, to the page or the tray.
TEST(BackendEmitters, AnOlderSnapshotNeverFollowsANewerOne) {
    EventsRig r;
    // Gets its sequence number now but is sent later, which stands in for a slower thread.
    const json before = r.b->state_snapshot();
    // The number comes back from remembering the state and is handed to the snapshot made from it,
    // so the snapshot ranks by when its state was learned.
    const std::uint64_t seq = r.b->remember_state(daemon_state("已关闭"));
    r.b->emit("state:changed", r.b->state_snapshot(daemon_state("已关闭"), seq));
    // Its number is lower than that of the snapshot just sent, so emit drops it. The snapshot made
    // for the next line gets a higher number and passes.
    r.b->emit("state:changed", before);
    r.b->emit_state_changed();
    const auto states = states_of(*r.hooks);
    ASSERT_EQ(states.size(), 2u) << "the one built first is dropped";
    EXPECT_EQ(states[0]["headline"], "已关闭");
    EXPECT_GT(states[0]["seq"], before["seq"]);
    EXPECT_GT(states[1]["seq"], states[0]["seq"]);
}

// The event connection's verdicts: a daemon found silent is not answering,
// with what the app last knew, and the next request is not even sent; once
// it answers again its state is asked for and the install settings saved
// meanwhile are handed over, in effect only once the daemon took them.
TEST(BackendEvents, SilenceThenAnswersAgainHandsOverTheSettingsSavedMeanwhile) {
    State up = daemon_state("已隔离");
    // Needed for in_effect at the end: with the rules not loaded, a setting the daemon took would
    // stand at when_on.
    up.evidence.rules_present = true;
    EventsRig r([&](const FakeRequest& req) {
        if (req.request.cmd == "settings.apply")
            return std::vector<FakeStep>{FakeDaemon::ok(req, {{"applied", true}, {"ok", true}})};
        return std::vector<FakeStep>{FakeDaemon::ok(req, up.to_value())};
    });
    r.events().on_connected();
    ASSERT_TRUE(r.b->lock_state()->daemon_up);
    const auto from = r.hooks->events().size();

    // Like a lost connection for the page, but the connection itself may still be there; the
    // backend marks the daemon as down and shows local facts.
    r.events().on_silent();
    EXPECT_FALSE(r.b->lock_state()->daemon_up);
    auto states = states_of(*r.hooks, from);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["daemon"]["running"], false);
    EXPECT_EQ(states[0]["exit"]["name"], "proxy.example:8080") << "what it last knew";

    // Saving succeeds without the daemon. The answer tells that the value is stored but not
    // applied, and why, so the caller need not treat it as an error.
    auto saved = r.b->call("settings.set", {{"key", "allow_local_ports"}, {"value", {8080}}});
    ASSERT_TRUE(saved) << saved.error().dump();
    EXPECT_EQ((*saved)["applied"], false);
    EXPECT_EQ((*saved)["detail"], "NOT_ANSWERING");
    // Read again from the same starting point, so back() is the state emitted last, after the
    // save.
    states = states_of(*r.hooks, from);
    const json waiting = {{"standing", "waiting"}, {"error_code", nullptr}, {"detail", nullptr}};
    EXPECT_EQ(states.back()["settings_effect"], (json{{"allow_local_ports", waiting}, {"custom_api_base", nullptr}}));
    EXPECT_EQ(r.commands(), std::vector<std::string>{R"(state.get {"lang":"zh-CN"})"}) << "nothing sent while silent";

    r.events().on_answering();
    EXPECT_TRUE(r.b->lock_state()->daemon_up);
    // The first state.get is from on_connected, the second from on_answering; the settings follow
    // after it. All install settings go in one request, so api_base is sent as null beside the
    // port that was saved.
    EXPECT_EQ(r.commands(), (std::vector<std::string>{R"(state.get {"lang":"zh-CN"})", R"(state.get {"lang":"zh-CN"})",
                                                      R"(settings.apply {"allow_local_ports":[8080],"api_base":null,"lang":"zh-CN"})"}));
    states = states_of(*r.hooks, from);
    EXPECT_EQ(states.back()["daemon"]["running"], true);
    EXPECT_EQ(states.back()["settings_effect"]["allow_local_ports"]["standing"], "in_effect");
    // Strictly rising numbers across silence, save and recovery: none of these states would be
    // dropped as older than the one before it.
    for (std::size_t i = 1; i < states.size(); ++i) EXPECT_GT(states[i]["seq"], states[i - 1]["seq"]);
}

// Where a saved install setting stands, from the daemon's answer and its
// rules: in effect only when it took them and the rules are loaded.
TEST(BackendEvents, WhereTheInstallSettingsStand) {
    struct Case {
        const char* name;
        std::function<FakeStep(const FakeRequest&)> apply;
        bool rules_loaded;
        json want;
    };
    auto took = [](const FakeRequest& req) { return FakeDaemon::ok(req, {{"applied", true}, {"ok", true}}); };
    // Makes an answer that refuses with the given detail. The pointer is kept, not the text, which
    // is fine for the string literals passed here.
    auto refuse = [](const char* code_detail) {
        return [code_detail](const FakeRequest& req) {
            return FakeStep::answer(Response::failure(req.request.id, RpcError{ErrorCode::ConfigInvalid, code_detail}));
        };
    };
    // Code and detail default to null because the page gets all three keys in every standing; just
    // a refusal fills them.
    auto standing = [](const char* s, json code = nullptr, json detail = nullptr) {
        return json{{"standing", s}, {"error_code", std::move(code)}, {"detail", std::move(detail)}};
    };
    const Case cases[] = {
        {"taken, rules loaded", took, true, standing("in_effect")},
        {"taken, isolation off", took, false, standing("when_on")},
        {"refused", refuse("PORT_BELOW_1024_OR_ABOVE_65535"), true,
         standing("refused", "CONFIG_INVALID", "PORT_BELOW_1024_OR_ABOVE_65535")},
        {"nothing installed",
         [](const FakeRequest& req) {
             // A refusal in form, but with nothing installed there is nothing to reject the value:
             // it stands at when_on and carries no error, even though the rules are reported as
             // loaded.
             return FakeStep::answer(Response::failure(req.request.id, RpcError{ErrorCode::PermissionDenied, "NOT_INSTALLED"}));
         },
         true, standing("when_on")},
    };
    for (const auto& c : cases) {
        State st = daemon_state("x");
        st.evidence.rules_present = c.rules_loaded;
        EventsRig r([&](const FakeRequest& req) {
            if (req.request.cmd == "settings.apply") return std::vector<FakeStep>{c.apply(req)};
            return std::vector<FakeStep>{FakeDaemon::ok(req, st.to_value())};
        });
        // Marks the daemon as up, so the save below is handed over at once. Without it the setting
        // could be left waiting and the daemon's answer would not be tested.
        r.events().on_connected();
        ASSERT_TRUE(r.b->call("settings.set", {{"key", "custom_api_base"}, {"value", "https://gw.example"}})) << c.name;
        const json effect = r.b->state()["settings_effect"];
        EXPECT_EQ(effect["custom_api_base"], c.want) << c.name;
        EXPECT_EQ(effect["allow_local_ports"], nullptr) << c.name << ": not saved in this run";
    }
}

// An operation that is known as a long one is pending below 100 percent and done at 100.
// clean.restore and the miscased Protect.on match no such operation: they clear what was pending,
// yet their progress still goes out.
TEST(BackendEmitters, Progress) {
    struct Case {
        const char* op;
        int percent;
        std::optional<Pending> want;
    };
    const Case cases[] = {
        {"protect.on", 0, Pending{LongOp::ProtectOn, "t", 0}},
        {"clean.run", 99, Pending{LongOp::CleanRun, "t", 99}},
        {"exit.set_proxy", 50, Pending{LongOp::ExitSetProxy, "t", 50}},
        {"clean.run", 100, std::nullopt},
        {"clean.restore", 10, std::nullopt},
        {"Protect.on", 10, std::nullopt},
    };
    EventsRig r;
    for (const auto& c : cases) {
        // Seeded with another operation, so an empty result proves that pending was cleared and
        // not merely left alone.
        r.b->lock_state()->pending = Pending{LongOp::HealthRun, "before", 5};
        r.b->progress(c.op, static_cast<std::uint8_t>(c.percent), "t");
        EXPECT_EQ(r.b->lock_state()->pending, c.want) << c.op << " " << c.percent;
        EXPECT_EQ(r.hooks->events().back().event, "progress");
        EXPECT_EQ(r.hooks->events().back().payload, (json{{"op", c.op}, {"percent", c.percent}, {"text", "t"}}));
    }
    // Six calls, six events: progress emits no state:changed beside its own event.
    EXPECT_EQ(r.hooks->events().size(), std::size(cases)) << "every call emits";
}

// Without an action of its own an error takes the one from the copy table, in the current
// language. A given action replaces that part alone: the headline and detail of PROXY_UNREACHABLE
// stay as they are.
TEST(BackendEmitters, ErrorAndConsent) {
    EventsRig r;
    r.b->emit_error(ErrorCode::DaemonNotRunning);
    r.b->emit_error(ErrorCode::ProxyUnreachable, Action{ActionId::Retry, "自己的"});
    ASSERT_TRUE(r.b->call("settings.set", {{"key", "language"}, {"value", "en"}}));
    r.b->emit_error(ErrorCode::CodeInvalid);
    r.b->emit_error(ErrorCode::NotImplemented);
    // The consent text is the caller's and is not translated: it stays Chinese although the
    // language is English by now.
    r.b->emit_consent("system_password", "需要管理员密码");
    std::vector<json> got;
    // The language change emits state:changed, which is left out here. The rest keep their order,
    // as one object per event with the event's name as its key.
    for (const auto& e : r.hooks->events())
        if (e.event != "state:changed") got.push_back(json{{e.event, e.payload}});
    const std::vector<json> want = {
        {{"error",
          {{"code", "DAEMON_NOT_RUNNING"}, {"headline", "需要修复"}, {"detail", "隔离未在运行"},
           {"action", {{"id", "repair"}, {"label", "修复"}}}}}},
        {{"error",
          {{"code", "PROXY_UNREACHABLE"}, {"headline", "已阻断"}, {"detail", "连不上隔离通道"},
           {"action", {{"id", "retry"}, {"label", "自己的"}}}}}},
        {{"error",
          {{"code", "CODE_INVALID"}, {"headline", "Not signed in"}, {"detail", "The code is wrong or has expired"},
           {"action", {{"id", "retry"}, {"label", "Get a new code"}}}}}},
        {{"error",
          {{"code", "NOT_IMPLEMENTED"}, {"headline", "Not available yet"},
           {"detail", "This version doesn't support that yet"}, {"action", nullptr}}}},
        {{"consent:required", {{"kind", "system_password"}, {"text", "需要管理员密码"}}}},
    };
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorlo
