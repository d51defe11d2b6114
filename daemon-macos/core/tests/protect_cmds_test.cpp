// The protection switches on an installed fixture core with the test's clock:
// argument clamps, windows and sessions, and what survives a fence failure.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "exit/date.hpp"
#include "exit_rig.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
using testing::EventReader;
using testing::ExitRig;
using testing::kT0;
using testing::slurp;
using testing::spit;
using testing::Stored;
using nlohmann::json;

using testing::answer_of;
using testing::kConfirm;

// Every event until a short quiet: "progress {percent} {text}" or
// "state.changed pending={pending}".
std::vector<std::string> protect_events(EventReader& events) {
    // Reading ends after 300 ms without an event, so an empty result shows that nothing was sent.
    // Callers create their EventReader before the command they watch.
    std::vector<std::string> out;
    while (auto e = events.next(300ms)) {
        if (e->event == "progress") {
            EXPECT_EQ(e->payload["op"], "protect.on");
            out.push_back("progress " + e->payload["percent"].dump() + " " + e->payload["text"].get<std::string>());
        } else {
            out.push_back(e->event + " pending=" + e->payload["pending"].dump());
        }
    }
    return out;
}

// The full run of a protect.on whose fence was applied. A failed bring-up of the exit sends the
// same four; a failed fence stops after the first.
const std::vector<std::string> kOnEvents = {"progress 20 正在装围栏", "progress 60 正在启动引擎", "progress 100 完成",
                                            "state.changed pending=null"};

// A fixed offset zone, so the local times below are exact.
class Protect : public ::testing::Test {
protected:
    // POSIX counts the offset westwards, so "CST-8" is eight hours ahead of UTC and kT0 prints as
    // 08:00. As a fixture member it is set before the test body builds its rig.
    testing::ScopedEnv tz_{"TZ", "CST-8"};
};

// Without an argument no exit is stored, so protect.on has no engine to start and a test sees the
// fence's own changes alone.
struct Rig : ExitRig {
    explicit Rig(Stored stored = Stored::Nothing) : ExitRig(stored) {}
    Result<json, RpcError> run(Command cmd, const json& args = json::object()) {
        return core->handle(cmd, args, {});
    }
    // Parsing without exceptions: text that is not JSON gives a discarded value instead of a
    // throw.
    json fence_file() const { return json::parse(slurp(state("fence.json")), nullptr, false); }
    // Counts a substring, not whole lines. Needles therefore carry the leading space and, where
    // the text is fully known, the newline.
    std::size_t count(const std::string& line) const {
        const std::string log = log_text();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    // Every apply fails: the fence record's place is taken by a folder.
    void break_fence_file() {
        // The file has to go first, since a directory can't be created over it. In a fresh rig
        // there may be none, and remove() then does nothing.
        std::filesystem::remove(state("fence.json"));
        std::filesystem::create_directories(state("fence.json"));
    }
    // The value is dumped as JSON, so a string comes back with its quotes. If the state can't be
    // had, the error's text is returned and shows up in the failed comparison.
    std::string state_value(const char* key) {
        auto st = core->handle(Command::StateGet, json::object(), {});
        return st ? (*st)[key].dump() : answer_of(st);
    }
};

TEST_F(Protect, OnClampsTheSession) {
    struct Case {
        json args;
        std::optional<std::int64_t> minutes;  // none: no end
    };
    // Whole numbers from 0 up are clamped to 1..1440 minutes. Anything else means a session
    // without an end: 5.0 is refused for being stored as a float, although its value is whole. The
    // largest unsigned 64-bit number guards the order of work: it must be clamped before it is
    // made signed, where it would turn into -1, or multiplied by 60, where it would overflow.
    const Case cases[] = {
        {json::object(), std::nullopt},
        {{{"session_minutes", 0}}, 1},
        {{{"session_minutes", 90}}, 90},
        {{{"session_minutes", 5000}}, 1440},
        {{{"session_minutes", 100000}}, 1440},
        {{{"session_minutes", 18446744073709551615ull}}, 1440},
        {{{"session_minutes", -5}}, std::nullopt},
        {{{"session_minutes", 30.5}}, std::nullopt},
        {{{"session_minutes", 5.0}}, std::nullopt},
        {{{"session_minutes", "5"}}, std::nullopt},
        {{{"session_minutes", nullptr}}, std::nullopt},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.core->fence.session_until = kT0 + 7;  // an earlier session's end
        EXPECT_EQ(answer_of(rig.run(Command::ProtectOn, c.args)), R"({"error_code":null,"ok":true})") << c.args;
        const json want = c.minutes ? json(kT0 + *c.minutes * 60) : json(nullptr);
        // Memory and file are compared with the same value; 90 minutes give kT0 + 5400 in both.
        const auto held = rig.core->fence.session_until;
        EXPECT_EQ(held ? json(*held) : json(nullptr), want) << c.args;
        EXPECT_EQ(rig.fence_file()["session_until"], want) << c.args;
        // The log names the clamped length, so a request for 5000 reads "1440 min". A session
        // without an end logs nothing, even when it replaces an earlier end.
        if (c.minutes) {
            const std::string line = " session: " + std::to_string(*c.minutes) + " min until " +
                                     date::rfc3339_local(kT0 + *c.minutes * 60) + "\n";
            EXPECT_EQ(rig.count(line), 1u) << line << rig.log_text();
        } else {
            EXPECT_EQ(rig.count(" session: "), 0u) << rig.log_text();
        }
    }
    // The zone is the one set above.
    EXPECT_EQ(date::rfc3339_local(kT0 + 60), "2026-01-01T08:01:00+08:00");
}

TEST_F(Protect, OnTurnsTheFenceOnInTheDenyStageAndEndsAWindow) {
    Rig rig;
    // The fields are enabled, engine_pass, temp_allow_until and session_until, in that order. Each
    // of the first three starts out opposite to what protect.on must leave.
    rig.core->fence = FenceState{false, true, kT0 + 600, std::nullopt};
    rig.core->session_over = true;
    rig.core->upstream = UpstreamStatus::SessionOver;
    EventReader events(*rig.hub);
    EXPECT_EQ(answer_of(rig.run(Command::ProtectOn)), R"({"error_code":null,"ok":true})");
    EXPECT_EQ(protect_events(events), kOnEvents);
    // The port pass is withdrawn and stays so, because no stored exit is there whose probe could
    // pass it again.
    EXPECT_EQ(rig.core->fence, (FenceState{true, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(rig.fence_file().dump(),
              R"({"enabled":true,"engine_pass":false,"session_until":null,"temp_allow_until":null})");
    EXPECT_FALSE(rig.core->session_over);
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::Up);
    EXPECT_FALSE(rig.core->pending);
    EXPECT_EQ(rig.count(" protect.on: fence applied (deny stage)\n"), 1u);
    // The needle stops after the group because the line goes on.
    EXPECT_EQ(rig.count(" step: PF anchor com.brenmoor: group 7777"), 1u) << rig.log_text();
    // The log could claim a load that did not happen; the fixture's copy of the loaded anchor
    // shows that it did.
    EXPECT_NE(slurp(rig.root / ".vastel-fixture/pf-loaded/com.brenmoor"), "");
}

// Soft means that the command returns a normal result with ok false and a code, not an RpcError.
// Turning protection off or opening a window fails hard instead.
TEST_F(Protect, OnFenceFailureIsSoftAndSendsNoState) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> fault;
        std::string logged;
    };
    // The first needle ends at the colon, as what follows depends on the failed file operation.
    // The second failure is the fixture's own, so its text is matched whole.
    const Case cases[] = {
        {"fence record", [](Rig& r) { r.break_fence_file(); }, "protect.on: fence failed: "},
        {"anchor load", [](Rig& r) { spit(r.root / ".vastel-fixture/pf-apply-fail", ""); },
         "protect.on: fence failed: PF_RULES_NOT_ACTIVE: fixture pf-apply-fail\n"},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.core->fence.enabled = false;
        c.fault(rig);
        EventReader events(*rig.hub);
        EXPECT_EQ(answer_of(rig.run(Command::ProtectOn)), R"({"error_code":"DAEMON_NOT_RUNNING","ok":false})")
            << c.name;
        // The command stops at the fence: neither the engine's progress nor a state event follows.
        EXPECT_EQ(protect_events(events), std::vector<std::string>{"progress 20 正在装围栏"}) << c.name;
        EXPECT_FALSE(rig.core->pending) << c.name;
        // The switch stays on in memory although the rules were not applied, so the wish for
        // protection is not lost with the failure.
        EXPECT_TRUE(rig.core->fence.enabled) << c.name;
        EXPECT_EQ(rig.count(c.logged), 1u) << c.name << rig.log_text();
        EXPECT_EQ(rig.count("fence applied"), 0u) << c.name;
    }
}

// An exit that can't come up does not undo the fence. Progress still runs to 100 and the state is
// sent; the failure shows in the answer's code, and a retry is set 30 seconds ahead.
TEST_F(Protect, OnBringUpFailureAnswersItsCodeAndStaysOn) {
    Rig rig(Stored::Proxy);
    rig.net->proxy_outcome->set(ProbeOutcome::AuthRejected);
    rig.core->fence.enabled = false;
    EventReader events(*rig.hub);
    EXPECT_EQ(answer_of(rig.run(Command::ProtectOn)), R"({"error_code":"PROXY_AUTH_REJECTED","ok":false})");
    EXPECT_EQ(protect_events(events), kOnEvents);
    EXPECT_TRUE(rig.core->fence.enabled);
    EXPECT_TRUE(rig.fence_file()["enabled"].get<bool>());
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::AuthRejected);
    EXPECT_EQ(rig.core->exit_retry_at, std::optional<std::int64_t>(kT0 + 30));
    EXPECT_NE(slurp(rig.root / ".vastel-fixture/pf-loaded/com.brenmoor"), "");
}

TEST_F(Protect, OnBringsTheStoredExitUp) {
    Rig rig(Stored::Proxy);
    EXPECT_EQ(answer_of(rig.run(Command::ProtectOn, {{"session_minutes", 30}})), R"({"error_code":null,"ok":true})");
    EXPECT_EQ(rig.engine_word(), "running");
    // The probe of the bring-up answered, so the port is passed.
    EXPECT_TRUE(rig.core->fence.engine_pass);
    // 30 minutes are 1800 seconds.
    EXPECT_EQ(rig.core->fence.session_until, std::optional<std::int64_t>(kT0 + 1800));
}

TEST_F(Protect, OffStopsTheEngineAndFlushesTwice) {
    Rig rig(Stored::Proxy);
    // A running engine is needed first, or "stopped" below would prove nothing. The window and
    // session ends are planted so that their clearing can be seen.
    ASSERT_EQ(testing::outcome(rig.core->bring_up_exit(false)), "ok");
    ASSERT_EQ(rig.engine_word(), "running");
    rig.core->fence.temp_allow_until = kT0 + 600;
    rig.core->fence.session_until = kT0 + 900;
    EventReader events(*rig.hub);
    EXPECT_EQ(answer_of(rig.run(Command::ProtectOff, kConfirm)), R"({"ok":true})");
    EXPECT_EQ(protect_events(events), std::vector<std::string>{"state.changed pending=null"});
    EXPECT_EQ(rig.engine_word(), "stopped");
    EXPECT_EQ(rig.core->fence, (FenceState{false, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(rig.fence_file()["enabled"], false);
    // The last probe spoke for an engine that is gone, so its time and answer are forgotten.
    EXPECT_FALSE(rig.core->last_probe_at);
    EXPECT_FALSE(rig.core->probe_v4_ok);
    EXPECT_FALSE(std::filesystem::exists(rig.root / ".vastel-fixture/pf-loaded/com.brenmoor"));

    // Protection is already off here. The second call must still flush, so that rules left loaded
    // would go even when the record says off.
    EXPECT_EQ(answer_of(rig.run(Command::ProtectOff, kConfirm)), R"({"ok":true})");
    EXPECT_EQ(rig.count(" protect.off: rules flushed, engine stopped\n"), 2u);
    EXPECT_EQ(rig.count(" step: PF anchor flushed and removed (protection off)\n"), 2u) << rig.log_text();
    // The log lines alone don't prove the flushes, so the commands recorded by the fixture are
    // counted too.
    const std::string commands = slurp(rig.root / ".vastel-fixture/commands.log");
    std::size_t flushes = 0;
    for (auto at = commands.find("-a com.brenmoor -F all"); at != std::string::npos;
         at = commands.find("-a com.brenmoor -F all", at + 1))
        ++flushes;
    EXPECT_EQ(flushes, 2u) << commands;
}

// The end of a session is a verdict protect.off can lift, since it ends sessions altogether. A
// refused login is about the channel itself and is not changed by the switch.
TEST_F(Protect, OffAfterTheSessionEndedIsUpAgain) {
    Rig rig;
    rig.core->session_over = true;
    rig.core->upstream = UpstreamStatus::SessionOver;
    EXPECT_EQ(answer_of(rig.run(Command::ProtectOff, kConfirm)), R"({"ok":true})");
    EXPECT_FALSE(rig.core->session_over);
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::Up);

    // Other verdicts against the upstream stay.
    rig.core->upstream = UpstreamStatus::AuthRejected;
    EXPECT_EQ(answer_of(rig.run(Command::ProtectOff, kConfirm)), R"({"ok":true})");
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::AuthRejected);
}

TEST_F(Protect, AllowTempClampsTheWindow) {
    struct Case {
        json minutes;  // null: absent
        std::int64_t want;
    };
    // Whole numbers from 0 up are clamped to 1..60. Unlike a session, a window can't be without an
    // end: a missing, negative, fractional or text value falls back to 15 minutes.
    const Case cases[] = {
        {nullptr, 15}, {0, 1}, {30, 30}, {500, 60}, {"5", 15}, {-3, 15}, {2.5, 15},
    };
    for (const auto& c : cases) {
        Rig rig;
        json args = kConfirm;
        if (!c.minutes.is_null()) args["minutes"] = c.minutes;
        const std::int64_t until = kT0 + c.want * 60;
        const std::string text = date::rfc3339_local(until);
        // The answer and the log carry the local time, while memory and the file hold epoch
        // seconds: 30 minutes are kT0 + 1800.
        EXPECT_EQ(answer_of(rig.run(Command::ProtectAllowTemp, args)), json({{"ok", true}, {"until", text}}).dump())
            << args;
        EXPECT_EQ(rig.core->fence.temp_allow_until, std::optional<std::int64_t>(until)) << args;
        EXPECT_EQ(rig.fence_file()["temp_allow_until"], until) << args;
        EXPECT_EQ(rig.count(" protect.allow_temp: window of " + std::to_string(c.want) + " min until " + text + "\n"),
                  1u)
            << rig.log_text();
    }
    EXPECT_EQ(date::rfc3339_local(kT0 + 15 * 60), "2026-01-01T08:15:00+08:00");
}

TEST_F(Protect, AllowTempWindows) {
    Rig rig;
    EventReader events(*rig.hub);
    EXPECT_EQ(answer_of(rig.run(Command::ProtectAllowTemp, {{"confirm", true}, {"minutes", 30}})),
              R"({"ok":true,"until":"2026-01-01T08:30:00+08:00"})");
    EXPECT_EQ(protect_events(events), std::vector<std::string>{"state.changed pending=null"});
    EXPECT_EQ(rig.state_value("light"), R"("allowed_temp")");

    // A second window replaces the first, also when it is shorter.
    rig.clock->advance(60);
    // The new window counts from the moment of the call, not from the old end: 60 + 5 * 60 = 360
    // seconds after kT0, well before the first window's 1800.
    EXPECT_EQ(answer_of(rig.run(Command::ProtectAllowTemp, {{"confirm", true}, {"minutes", 5}})),
              R"({"ok":true,"until":"2026-01-01T08:06:00+08:00"})");
    EXPECT_EQ(rig.core->fence.temp_allow_until, std::optional<std::int64_t>(kT0 + 360));

    // "protect.on" ends it.
    EXPECT_EQ(answer_of(rig.run(Command::ProtectOn)), R"({"error_code":null,"ok":true})");
    EXPECT_FALSE(rig.core->fence.temp_allow_until);
    EXPECT_EQ(rig.fence_file()["temp_allow_until"], nullptr);
}

TEST_F(Protect, AllowTempWhileOffOpensNothing) {
    Rig rig;
    ASSERT_EQ(answer_of(rig.run(Command::ProtectOff, kConfirm)), R"({"ok":true})");
    // Both copies are taken after protect.off, which writes to the log and the record itself.
    const std::string log = rig.log_text();
    const std::string stored = slurp(rig.state("fence.json"));
    EventReader events(*rig.hub);
    // With the fence off there is nothing to open a window in. The refusal is a normal answer with
    // a null end, not an error.
    EXPECT_EQ(answer_of(rig.run(Command::ProtectAllowTemp, {{"confirm", true}, {"minutes", 5}})),
              R"({"ok":false,"until":null})");
    EXPECT_TRUE(protect_events(events).empty());
    EXPECT_EQ(rig.log_text(), log);
    EXPECT_EQ(slurp(rig.state("fence.json")), stored);
    EXPECT_FALSE(rig.core->fence.temp_allow_until);
}

// Hard means an RpcError, seen here as text that starts with the code. The change was made in
// memory before the record was written, and it is not rolled back.
TEST_F(Protect, OffAndAllowTempFenceFailuresAreHardAndKeepTheirChanges) {
    {
        Rig rig;
        rig.core->fence.session_until = kT0 + 900;
        rig.break_fence_file();
        EventReader events(*rig.hub);
        const std::string got = answer_of(rig.run(Command::ProtectOff, kConfirm));
        // rfind at position 0 tests for a prefix; the rest of the message is left open.
        EXPECT_EQ(got.rfind("DAEMON_NOT_RUNNING ", 0), 0u) << got;
        EXPECT_TRUE(protect_events(events).empty());
        EXPECT_EQ(rig.core->fence, (FenceState{false, false, std::nullopt, std::nullopt}));
        // The state follows the memory, not the record that could not be written.
        EXPECT_EQ(rig.state_value("light"), R"("off")");
        EXPECT_EQ(rig.count("protect.off:"), 0u);
    }
    {
        Rig rig;
        rig.break_fence_file();
        EventReader events(*rig.hub);
        const std::string got = answer_of(rig.run(Command::ProtectAllowTemp, {{"confirm", true}, {"minutes", 10}}));
        EXPECT_EQ(got.rfind("DAEMON_NOT_RUNNING ", 0), 0u) << got;
        EXPECT_TRUE(protect_events(events).empty());
        EXPECT_EQ(rig.core->fence.temp_allow_until, std::optional<std::int64_t>(kT0 + 600));
        // The window is reported as open until kT0 + 600, though the command failed and logged no
        // window.
        EXPECT_EQ(rig.state_value("temp_allow_until"), R"("2026-01-01T08:10:00+08:00")");
        EXPECT_EQ(rig.count("protect.allow_temp:"), 0u);
    }
}

// An exit is stored, yet with no open window and no ended session resume must not start it. The
// missing fence.json shows that the fence was not applied either.
TEST_F(Protect, ResumeWithNothingToDoStillAnswers) {
    Rig rig(Stored::Proxy);
    EXPECT_EQ(answer_of(rig.run(Command::ProtectResume)), R"({"ok":true})");
    EXPECT_EQ(rig.count("protect.resume"), 0u);
    EXPECT_EQ(rig.engine_word(), "none");
    EXPECT_FALSE(std::filesystem::exists(rig.state("fence.json")));
}

// Both jobs of resume in one call. The window must be closed before the session begins, and the
// engine starts last; the log positions check that order. One state event covers it all.
TEST_F(Protect, ResumeClosesTheWindowThenBeginsASession) {
    Rig rig(Stored::Proxy);
    rig.core->fence.temp_allow_until = kT0 + 600;
    rig.core->session_over = true;
    rig.core->upstream = UpstreamStatus::SessionOver;
    EventReader events(*rig.hub);
    EXPECT_EQ(answer_of(rig.run(Command::ProtectResume, {{"session_minutes", 20}})), R"({"ok":true})");
    EXPECT_EQ(protect_events(events), std::vector<std::string>{"state.changed pending=null"});
    const std::string log = rig.log_text();
    const auto closed = log.find(" protect.resume: window closed\n");
    const auto begun = log.find(" protect.resume: new session\n");
    ASSERT_NE(closed, std::string::npos) << log;
    ASSERT_NE(begun, std::string::npos) << log;
    EXPECT_LT(closed, begun);
    EXPECT_LT(begun, log.find(" engine: started on proxy"));
    EXPECT_FALSE(rig.core->fence.temp_allow_until);
    // 20 minutes are 1200 seconds.
    EXPECT_EQ(rig.core->fence.session_until, std::optional<std::int64_t>(kT0 + 1200));
    EXPECT_FALSE(rig.core->session_over);
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::Up);
    EXPECT_EQ(rig.engine_word(), "running");
}

// Closing a window only takes permission away, so it is done in any case. A new session would
// bring the exit up, so with protection off the ended session stays ended and the engine is not
// started.
TEST_F(Protect, ResumeWithProtectionOffClosesOnlyTheWindow) {
    Rig rig(Stored::Proxy);
    rig.core->fence = FenceState{false, false, kT0 + 600, std::nullopt};
    rig.core->session_over = true;
    EXPECT_EQ(answer_of(rig.run(Command::ProtectResume)), R"({"ok":true})");
    EXPECT_EQ(rig.count(" protect.resume: window closed\n"), 1u);
    EXPECT_EQ(rig.count("protect.resume: new session"), 0u);
    EXPECT_FALSE(rig.core->fence.temp_allow_until);
    EXPECT_TRUE(rig.core->session_over);
    EXPECT_EQ(rig.engine_word(), "none");
}

// The same clamp as for protect.on. The old end already lies 5 seconds in the past, so arguments
// without a usable number must clear it; if it stayed, the new session would be over from the
// start.
TEST_F(Protect, ResumeClampsTheNewSession) {
    struct Case {
        json args;
        std::optional<std::int64_t> minutes;
    };
    const Case cases[] = {
        {json::object(), std::nullopt},       {{{"session_minutes", 0}}, 1},
        {{{"session_minutes", 5000}}, 1440},  {{{"session_minutes", -5}}, std::nullopt},
        {{{"session_minutes", 30.5}}, std::nullopt}, {{{"session_minutes", "5"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.core->session_over = true;
        rig.core->fence.session_until = kT0 - 5;
        EXPECT_EQ(answer_of(rig.run(Command::ProtectResume, c.args)), R"({"ok":true})") << c.args;
        const auto held = rig.core->fence.session_until;
        const json want = c.minutes ? json(kT0 + *c.minutes * 60) : json(nullptr);
        EXPECT_EQ(held ? json(*held) : json(nullptr), want) << c.args;
        EXPECT_EQ(rig.fence_file()["session_until"], want) << c.args;
    }
}

// Unlike protect.on, resume answers ok even when the exit does not come up. The caller learns of
// it from the upstream status, which moves from SessionOver to AuthRejected, and a retry is set.
TEST_F(Protect, ResumeBringUpFailureIsOnlyLogged) {
    Rig rig(Stored::Proxy);
    rig.net->proxy_outcome->set(ProbeOutcome::AuthRejected);
    rig.core->session_over = true;
    rig.core->upstream = UpstreamStatus::SessionOver;
    EXPECT_EQ(answer_of(rig.run(Command::ProtectResume)), R"({"ok":true})");
    // The name appears twice because the log prints the error's code and then its text, which is
    // the same here.
    EXPECT_EQ(rig.count(" protect.resume: exit not up: PROXY_AUTH_REJECTED PROXY_AUTH_REJECTED\n"), 1u)
        << rig.log_text();
    EXPECT_EQ(rig.core->upstream, UpstreamStatus::AuthRejected);
    EXPECT_EQ(rig.core->exit_retry_at, std::optional<std::int64_t>(kT0 + 30));
}

TEST_F(Protect, ResumeFenceFailureReturnsAtOnce) {
    struct Case {
        const char* name;
        bool window;
    };
    // With a window open the failure comes at the first step, the closing; without one it comes at
    // the second, the new session.
    for (const Case c : {Case{"closing the window", true}, Case{"the new session", false}}) {
        Rig rig(Stored::Proxy);
        if (c.window) rig.core->fence.temp_allow_until = kT0 + 600;
        rig.core->session_over = true;
        rig.core->upstream = UpstreamStatus::SessionOver;
        rig.break_fence_file();
        EventReader events(*rig.hub);
        const std::string got = answer_of(rig.run(Command::ProtectResume, {{"session_minutes", 10}}));
        EXPECT_EQ(got.rfind("DAEMON_NOT_RUNNING ", 0), 0u) << c.name << " " << got;
        EXPECT_TRUE(protect_events(events).empty()) << c.name;
        // The record fails before a single PF step is logged, and neither success line may appear.
        EXPECT_EQ(rig.count("step: "), 0u) << c.name << rig.log_text();
        EXPECT_EQ(rig.count("protect.resume:"), 0u) << c.name;
        // As with protect.off, the change in memory outlives the failed write.
        EXPECT_FALSE(rig.core->fence.temp_allow_until) << c.name;
        EXPECT_EQ(rig.engine_word(), "none") << c.name;
        // A window that could not be closed leaves the session for the next call.
        EXPECT_EQ(rig.core->session_over, c.window) << c.name;
    }
}

}  // namespace
}  // namespace vorlo
