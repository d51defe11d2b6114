// The dispatcher: exact names, confirmations, the minutes clamp and what the
// daemon is sent, against no daemon and a scripted one.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "backend/command_args.hpp"
#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

// OnlyExactNamesSelectAHandler calls each of these with empty args and fails if one answers
// exactly UNKNOWN_COMMAND, so a name added here must have a handler in the backend. The order has
// no effect on the test.
const char* const kCommands[] = {
    "state.get",     "exit.detect_files", "exit.import_key",    "exit.set_proxy", "exit.list_routes",
    "exit.test",     "protect.on",        "protect.off",        "protect.allow_temp", "protect.resume",
    "health.run",    "health.fix",        "clean.run",          "clean.restore",  "login.get_url",
    "login.open_browser", "login.submit_code", "update.check",  "update.apply",   "update.install",
    "diag.export",   "settings.get",      "settings.set",       "uninstall.run",  "claude.relaunch",
    "surface.select", "surface.details",  "tree.get",           "exit.reconnect",
};

// Answers every request with its own args.

TEST(Dispatch, OnlyExactNamesSelectAHandler) {
    testing::BackendRig rig;
    auto b = rig.make();
    // Each variant is one slip away from a real name: upper case, a space before or after, one
    // letter short, one letter extra, the bare prefix, a trailing newline. A lookup that folds
    // case, trims or matches by prefix would accept at least one of them.
    for (const char* name : {"", "STATE.GET", "State.get", "state.get ", " state.get", "state.ge", "state.gets",
                             "state", "tree.get\n"}) {
        auto got = b->call(name, json::object());
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), (json{{"code", "UNKNOWN_COMMAND"}})) << name;
    }
    // The shell's own commands never reach a backend handler.
    for (const char* name : {"shell.info", "shell.quit", "mock.set_scenario"}) {
        auto got = b->call(name, json::object());
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error(), (json{{"code", "UNKNOWN_COMMAND"}})) << name;
    }
    // The length is given because "tree.get" is 8 characters and the ninth is the NUL. Built
    // without it, the view would end at the NUL and name a real command. The refusal shows that
    // the lookup compares the full length.
    auto with_nul = b->call(std::string_view("tree.get\0", 9), json::object());
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error(), (json{{"code", "UNKNOWN_COMMAND"}}));

    for (const char* name : kCommands) {
        auto got = b->call(name, json::object());
        const json unknown = {{"code", "UNKNOWN_COMMAND"}};
        // A refusal for another reason is a pass: protect.off with empty args answers
        // CONFIRM_REQUIRED, which only its own handler can have produced. Only the exact
        // unknown-command object counts as a missing handler.
        EXPECT_TRUE(got || got.error() != unknown) << name;
    }
}

TEST(Dispatch, TheLastCommandsHaveTheirHandlers) {
    testing::BackendRig rig;
    auto b = rig.make();
    // Every command of the table now has its handler; none answers NOT_BUILT.
    for (const char* name : {"health.fix"}) {
        auto got = b->call(name, json::object());
        if (!got) {
            // A success passes without a check. On a refusal, value() falls back to an empty
            // string when there is no detail, so only the text NOT_BUILT followed by the command's
            // name fails here.
            EXPECT_NE(got.error().value("detail", ""), std::string("NOT_BUILT: ") + name) << name;
        }
    }
}

TEST(Dispatch, RequireConfirmTakesOnlyTrue) {
    // require_confirm returns the refusal, not a verdict: an empty result means the caller may go
    // on, and a filled one is the error to answer with.
    EXPECT_FALSE(command_args::require_confirm(json{{"confirm", true}}));
    // Only the JSON boolean true confirms. The text "true", the number 1 and an array holding true
    // are not converted, and the key itself is matched with its case, so "Confirm" counts as
    // absent.
    for (const json& args : {json::object(), json{{"confirm", "true"}}, json{{"confirm", 1}}, json{{"confirm", false}},
                             json{{"confirm", nullptr}}, json{{"confirm", json::array({true})}},
                             json{{"Confirm", true}}}) {
        EXPECT_EQ(command_args::require_confirm(args), json({{"code", "CONFIRM_REQUIRED"}})) << args.dump();
    }
}

TEST(Dispatch, WithoutADaemon) {
    testing::BackendRig rig;
    auto b = rig.make();
    // The failure object that daemon-backed commands share when the socket cannot be reached.
    // Commands with result fields of their own add them after these three keys.
    const ordered_json no_daemon = {{"ok", false}, {"error_code", "DAEMON_NOT_RUNNING"}, {"detail", "SOCKET_UNAVAILABLE"}};
    // Works on a copy, so no case changes the shared base. For example, with({{"closed", 0}})
    // gives the three failure keys plus closed.
    auto with = [&](ordered_json extra) {
        ordered_json out = no_daemon;
        out.update(extra);
        return out;
    };
    struct Case {
        std::string cmd;
        json args;
        CallResult want;
    };
    // Two rules show in the table. Arguments are judged before the daemon is tried, so a bad
    // confirm gives CONFIRM_REQUIRED and not DAEMON_NOT_RUNNING. And an unreachable daemon is a
    // successful call whose object says ok false, except for exit.list_routes, which answers an
    // empty list.
    const Case cases[] = {
        {"exit.list_routes", json::object(), json::array()},
        {"exit.test", json::object(), with({{"latency_ms", nullptr}, {"exit_ip", nullptr}})},
        {"protect.off", {{"confirm", true}}, no_daemon},
        {"protect.off", {{"confirm", "true"}}, unexpected(json{{"code", "CONFIRM_REQUIRED"}})},
        {"protect.allow_temp", {{"confirm", true}, {"minutes", 5}}, with({{"until", nullptr}})},
        {"protect.allow_temp", {{"minutes", 5}}, unexpected(json{{"code", "CONFIRM_REQUIRED"}})},
        {"protect.resume", json::object(), no_daemon},
        {"claude.relaunch", {{"confirm", true}}, with({{"closed", 0}})},
        {"claude.relaunch", {{"confirm", 1}}, unexpected(json{{"code", "CONFIRM_REQUIRED"}})},
        {"update.install", {{"path", "/tmp/p.pkg"}}, no_daemon},
        {"tree.get", json::object(), ordered_json{{"ok", false}, {"nodes", json::array()}, {"error_code", "NOT_IMPLEMENTED"}}},
        {"surface.details", {{"id", "bogus"}}, unexpected(json{{"code", "UNKNOWN_SETTING"}})},
        {"surface.details", {{"id", 1}}, unexpected(json{{"code", "UNKNOWN_SETTING"}})},
        {"surface.details", json::object(), unexpected(json{{"code", "UNKNOWN_SETTING"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        auto got = b->call(c.cmd, c.args);
        // This must stop the case on a mismatch, because the next lines read the value or the
        // error of both sides and the two have to hold the same kind.
        ASSERT_EQ(got.ok(), c.want.ok());
        if (got) EXPECT_EQ(*got, *c.want);
        else EXPECT_EQ(got.error(), c.want.error());
    }
}

// The protection commands are followed by exactly one fresh state, also when
// the daemon did not answer; refusals and the other commands emit nothing.
TEST(Dispatch, StateEventsWithoutADaemon) {
    struct Case {
        std::string cmd;
        json args;
        std::size_t events;
    };
    // What counts is whether the command passed its confirmation, not whether it worked: with no
    // daemon protect.off fails, yet it still emits one event. protect.allow_temp needs no minutes
    // to get that far.
    const Case cases[] = {
        {"protect.off", {{"confirm", true}}, 1},
        {"protect.off", {{"confirm", "true"}}, 0},
        {"protect.allow_temp", {{"confirm", true}}, 1},
        {"protect.allow_temp", json::object(), 0},
        {"protect.resume", json::object(), 1},
        {"claude.relaunch", {{"confirm", true}}, 1},
        {"claude.relaunch", {{"confirm", false}}, 0},
        {"exit.test", json::object(), 0},
        {"update.install", json::object(), 0},
        {"surface.details", {{"id", "terminal"}}, 0},
        {"state.get", json::object(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        // A new rig for each case, so the recorder starts empty and the expected number is the
        // whole count, not a difference.
        testing::BackendRig rig;
        auto b = rig.make();
        auto hooks = std::make_shared<testing::RecordingHooks>();
        b->start(hooks);
        (void)b->call(c.cmd, c.args);
        // Read straight after the call with no waiting, so the event has to reach the hooks before
        // call() returns. A backend that posted it later from another thread would fail here.
        auto events = hooks->events();
        ASSERT_EQ(events.size(), c.events);
        for (const auto& e : events) {
            EXPECT_EQ(e.event, "state:changed");
            EXPECT_TRUE(e.payload.is_object());
        }
    }
}

TEST(Dispatch, StateGetAnswersTheInterfaceStateWithoutADaemon) {
    testing::BackendRig rig;
    auto b = rig.make();
    auto got = b->call("state.get", json::object());
    ASSERT_TRUE(got) << got.error().dump();
    // Taken after the call, since the comparison below relies on this snapshot being the younger
    // one.
    json shown = b->state();
    // Each snapshot has a number of its own, the later the higher.
    EXPECT_LT((*got)["seq"], shown["seq"]);
    // seq differs between any two snapshots, so it is removed from both sides. What is left must
    // match in full, which ties the command's answer to the same state that state() builds.
    got->erase("seq");
    shown.erase("seq");
    EXPECT_EQ(*got, shown);
}

TEST(Dispatch, SurfaceSelectStoresAndShowsTheChoice) {
    testing::BackendRig rig;
    auto b = rig.make();
    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    // An unknown id, a known id in the wrong case, a number and a missing id all get the same
    // answer, so the caller cannot tell a wrong type from a wrong value.
    for (const json& bad : {json{{"id", "bogus"}}, json{{"id", "Remote"}}, json{{"id", 2}}, json::object()}) {
        auto got = b->call("surface.select", bad);
        ASSERT_FALSE(got) << bad.dump();
        EXPECT_EQ(got.error(), (json{{"code", "UNKNOWN_SETTING"}}));
    }
    // Checked before the valid choice below, while the recorder and the data folder are still
    // untouched: a refused id must neither announce a state nor create the settings file.
    EXPECT_TRUE(hooks->events().empty());
    EXPECT_FALSE(std::filesystem::exists(rig.data() / "settings.json"));

    auto got = b->call("surface.select", {{"id", "remote"}});
    ASSERT_TRUE(got) << got.error().dump();
    EXPECT_EQ(*got, (json{{"ok", true}}));
    // Read back from disk and not asked of the backend, so a choice held only in memory would
    // fail.
    auto file = json::parse(testing::slurp(rig.data() / "settings.json"));
    EXPECT_EQ(file["preferred_surface"], "remote");
    auto events = hooks->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "state:changed");
    // All selected surfaces are collected, not just the remote one looked up. The comparison
    // therefore also fails when an earlier selection stays set beside the new one.
    std::vector<std::string> selected;
    for (const auto& s : events[0].payload["surfaces"])
        if (s["selected"] == true) selected.push_back(s["id"]);
    EXPECT_EQ(selected, std::vector<std::string>{"remote"});
}

TEST(Dispatch, SurfaceDetailsWithoutADaemonIsTheAppsOwnRating) {
    testing::BackendRig rig;
    auto b = rig.make();
    auto got = b->call("surface.details", {{"id", "terminal"}});
    ASSERT_TRUE(got) << got.error().dump();
    EXPECT_EQ((*got)["id"], "terminal");
    EXPECT_EQ((*got)["score"], 90);
    EXPECT_EQ((*got)["band"], "high");
    // live tells the two sources apart: false here, because no daemon supplied the rating and the
    // app worked it out itself.
    EXPECT_EQ((*got)["live"], false);
    ASSERT_EQ((*got)["dimensions"].size(), 5u);
    std::vector<std::string> ids;
    for (const auto& d : (*got)["dimensions"]) {
        ids.push_back(d["id"]);
        for (const char* key : {"label", "points", "max", "reason", "improve"}) EXPECT_TRUE(d.contains(key)) << key;
    }
    // The order is part of the expectation as well as the set, since the ids were collected in the
    // order of the array.
    EXPECT_EQ(ids, (std::vector<std::string>{"fence", "credentials", "components", "remote_reach", "login_update"}));
    EXPECT_TRUE((*got)["label"].is_string());
    EXPECT_TRUE((*got)["basis"].is_string());
}

// True when every key appears in `text`, in the given order.
bool keys_in_order(const std::string& text, std::initializer_list<const char*> keys) {
    // Each search starts where the last key was found, so a key that stands earlier in the text is
    // missed and the result is false. In {"a":1,"b":2}, asking for a then b succeeds, and b then a
    // fails. Nested keys count too, and a key listed twice in a row would match the same place
    // twice.
    std::size_t at = 0;
    for (const char* key : keys) {
        at = text.find(std::string("\"") + key + "\":", at);
        if (at == std::string::npos) return false;
    }
    return true;
}

// The interface reads by name, but the documented objects are written in
// their own key order, not sorted.
TEST(Dispatch, BuiltObjectsKeepTheirKeyOrder) {
    testing::BackendRig rig;
    auto b = rig.make();
    // The expected values are literal texts because comparing parsed json objects would hide the
    // order: json keeps its keys sorted, while dump() of the answer shows them as they were built.
    const struct {
        const char* cmd;
        json args;
        const char* text;
    } cases[] = {
        {"tree.get", json::object(), R"({"ok":false,"nodes":[],"error_code":"NOT_IMPLEMENTED"})"},
        {"exit.test", json::object(),
         R"({"ok":false,"error_code":"DAEMON_NOT_RUNNING","detail":"SOCKET_UNAVAILABLE","latency_ms":null,"exit_ip":null})"},
        {"protect.allow_temp", {{"confirm", true}},
         R"({"ok":false,"error_code":"DAEMON_NOT_RUNNING","detail":"SOCKET_UNAVAILABLE","until":null})"},
        {"claude.relaunch", {{"confirm", true}},
         R"({"ok":false,"error_code":"DAEMON_NOT_RUNNING","detail":"SOCKET_UNAVAILABLE","closed":0})"},
        {"protect.off", {{"confirm", true}}, R"({"ok":false,"error_code":"DAEMON_NOT_RUNNING","detail":"SOCKET_UNAVAILABLE"})"},
        {"settings.set", {{"key", "language"}, {"value", 1}}, R"({"code":"UNKNOWN_SETTING","detail":"TYPE"})"},
    };
    for (const auto& c : cases) {
        auto got = b->call(c.cmd, c.args);
        // One comparison serves both outcomes: the settings.set case is a refusal, whose error
        // object has a key order to keep as well.
        EXPECT_EQ(got ? got->dump() : got.error().dump(), c.text) << c.cmd;
    }

    auto details = b->call("surface.details", {{"id", "terminal"}});
    ASSERT_TRUE(details) << details.error().dump();
    const std::string text = details->dump();
    EXPECT_TRUE(keys_in_order(text, {"id", "label", "score", "band", "live", "dimensions", "basis"})) << text;
    const std::string first_dimension = (*details)["dimensions"][0].dump();
    EXPECT_TRUE(keys_in_order(first_dimension, {"id", "label", "points", "max", "reason", "improve"}))
        << first_dimension;
    // rfind with position 0 can only match at the very start, so this is a starts-with test: id
    // must be the first key and label the second.
    EXPECT_EQ(first_dimension.rfind(R"({"id":"fence","label":)", 0), 0u) << first_dimension;
}

TEST(Dispatch, WhatTheDaemonIsSent) {
    testing::BackendRig rig;
    // The echo daemon answers with the args it received. One exchange therefore shows both what
    // was sent and that the answer is handed back unchanged.
    FakeDaemon d(rig.socket(), FakeDaemon::echo);
    auto b = rig.make();
    struct Case {
        std::string cmd;
        json args;
        json sent;  // without lang
    };
    // 2^64 - 1 does not fit a signed 64-bit integer. It is treated as unreadable and becomes the
    // default 15, while 9223372036854775807, the largest that fits, is clamped to 60.
    const json max_u64 = json::parse("18446744073709551615");
    // Takes json and not int, so that the cases can pass fractions, text, null and numbers beyond
    // int in the same field.
    auto allow = [](json minutes) { return json{{"confirm", true}, {"minutes", minutes}}; };
    auto allow_sent = [](int m) { return json{{"confirm", true}, {"minutes", m}}; };
    // Integers are clamped to 1..60: -5 becomes 1, 61 becomes 60. Anything that is not an integer,
    // or is missing, becomes 15, and 30.0 counts as a fraction even though it is whole. Keys a
    // command does not know are dropped, and protect.resume sends session_minutes as null whatever
    // it was given.
    const Case cases[] = {
        {"protect.allow_temp", allow(0), allow_sent(1)},
        {"protect.allow_temp", allow(-5), allow_sent(1)},
        {"protect.allow_temp", allow(json::parse("-9223372036854775808")), allow_sent(1)},
        {"protect.allow_temp", allow(1), allow_sent(1)},
        {"protect.allow_temp", allow(30), allow_sent(30)},
        {"protect.allow_temp", allow(60), allow_sent(60)},
        {"protect.allow_temp", allow(61), allow_sent(60)},
        {"protect.allow_temp", allow(500), allow_sent(60)},
        {"protect.allow_temp", allow(json::parse("9223372036854775807")), allow_sent(60)},
        {"protect.allow_temp", allow(2.5), allow_sent(15)},
        {"protect.allow_temp", allow(30.0), allow_sent(15)},
        {"protect.allow_temp", allow("10"), allow_sent(15)},
        {"protect.allow_temp", allow(nullptr), allow_sent(15)},
        {"protect.allow_temp", {{"confirm", true}}, allow_sent(15)},
        {"protect.allow_temp", allow(max_u64), allow_sent(15)},
        {"protect.off", {{"confirm", true}, {"extra", 1}}, {{"confirm", true}}},
        {"claude.relaunch", {{"confirm", true}}, {{"confirm", true}}},
        {"protect.resume", {{"session_minutes", 30}}, {{"session_minutes", nullptr}}},
        {"exit.test", {{"x", 1}}, json::object()},
        {"exit.list_routes", {{"x", 1}}, json::object()},
        {"surface.details", {{"id", "desktop"}, {"x", 1}}, {{"id", "desktop"}}},
        {"update.install", {{"manifest", "m"}, {"signature", "s"}, {"path", "/p.pkg"}},
         {{"manifest", "m"}, {"signature", "s"}, {"path", "/p.pkg"}}},
    };
    // A protection change is followed by the daemon's own state.
    auto forwarded = [&] {
        // state.get is left out because the backend sends it on its own after some commands.
        // Counted here, it would hide whether the command itself went out exactly once.
        std::vector<FakeRequest> out;
        for (auto& r : d.requests())
            if (r.request.cmd != "state.get") out.push_back(std::move(r));
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        // The fake daemon keeps its requests across cases, so both counts are taken before the
        // call and only the growth is judged.
        const auto before = forwarded().size();
        const auto all_before = d.requests().size();
        auto got = b->call(c.cmd, c.args);
        ASSERT_TRUE(got) << got.error().dump();
        auto reqs = forwarded();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().request.cmd, c.cmd);
        // These are the commands that change protection: one request for the command, then one
        // state.get, so the total grows by 2 instead of 1. The order matters as well, because a
        // state read before the change would be stale.
        const bool followed = c.cmd.starts_with("protect.") || c.cmd == "claude.relaunch";
        ASSERT_EQ(d.requests().size(), all_before + (followed ? 2 : 1));
        if (followed) {
            EXPECT_EQ(d.requests().back().request.cmd, "state.get");
        }
        json want = c.sent;
        // The backend adds the interface language to the args of each forwarded command, including
        // those that otherwise send an empty object.
        want["lang"] = "zh-CN";
        EXPECT_EQ(reqs.back().request.args, want);
        // The daemon's result is the answer.
        EXPECT_EQ(*got, want);
    }
}

TEST(Dispatch, RefusalsSendNothing) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), FakeDaemon::echo);
    auto b = rig.make();
    for (const char* cmd : {"protect.off", "protect.allow_temp", "claude.relaunch"}) {
        // The minutes are valid, so only the text "true" in confirm can be the cause of the
        // refusal.
        auto got = b->call(cmd, {{"confirm", "true"}, {"minutes", 5}});
        ASSERT_FALSE(got) << cmd;
        EXPECT_EQ(got.error(), (json{{"code", "CONFIRM_REQUIRED"}}));
    }
    ASSERT_FALSE(b->call("surface.details", {{"id", "Terminal"}}));
    // Not even a state.get may arrive: a refused command changed nothing, so there is no fresh
    // state to fetch.
    EXPECT_TRUE(d.requests().empty());
}

TEST(Dispatch, DaemonErrorsBecomeTheFailureObject) {
    testing::BackendRig rig;
    // Only surface.details succeeds. The other requests fail with the same error, including the
    // state.get that follows a protection command, and that failure must not alter the command's
    // answer.
    FakeDaemon d(rig.socket(), [](const FakeRequest& r) {
        if (r.request.cmd == "surface.details")
            return std::vector{FakeDaemon::ok(r, {{"id", "remote"}, {"score", 10}})};
        return std::vector{
            FakeStep::answer(Response::failure(r.request.id, RpcError{ErrorCode::PermissionDenied, "NOT_INSTALLED"}))};
    });
    auto b = rig.make();
    // The error's code turns into error_code and its text into detail, in the same shape as when
    // the daemon cannot be reached.
    const ordered_json failure = {{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "NOT_INSTALLED"}};
    auto with = [&](ordered_json extra) {
        ordered_json out = failure;
        out.update(extra);
        return out;
    };
    EXPECT_EQ(*b->call("protect.allow_temp", {{"confirm", true}}), with({{"until", nullptr}}));
    EXPECT_EQ(*b->call("protect.off", {{"confirm", true}}), failure);
    EXPECT_EQ(*b->call("claude.relaunch", {{"confirm", true}}), with({{"closed", 0}}));
    EXPECT_EQ(*b->call("exit.test", json::object()), with({{"latency_ms", nullptr}, {"exit_ip", nullptr}}));
    EXPECT_EQ(*b->call("exit.list_routes", json::object()), json::array());
    EXPECT_EQ(*b->call("update.install", json::object()), failure);
    // A rating from the daemon replaces the app's own entirely: just the two keys it sent come
    // back, with no label, band or dimensions filled in.
    EXPECT_EQ(*b->call("surface.details", {{"id", "remote"}}), (json{{"id", "remote"}, {"score", 10}}));
}

}  // namespace
}  // namespace vorlo

namespace vorlo {
namespace {

// Polls every 20 ms for at most 10 seconds and returns the count in either case. The caller must
// compare it, since a result below at_least means the time ran out and one above it means extra
// events.
std::size_t wait_events(const testing::RecordingHooks& hooks, std::size_t at_least) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hooks.events().size() < at_least && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return hooks.events().size();
}

// With the subscriber running: the daemon's answer, a fresh state at once,
// and the daemon's own push relayed after it.
TEST(Dispatch, ProtectOffWithTheSubscriberRunning) {
    testing::BackendRig rig;
    // The two states differ in their light, so the payload of an event tells whether it came from
    // state.get (protected) or from the daemon's push (off). The handler holds them by reference,
    // so they are declared before the daemon and outlive it.
    State protecting;
    protecting.light = Light::Protected;
    State off;
    off.light = Light::Off;
    FakeDaemon d(rig.socket(), [&](const FakeRequest& r) {
        // The 3 second wait holds the push back until protect.off has been answered and checked.
        // With a shorter one the push could arrive early and the count of 2 below would be 3.
        if (r.request.cmd == "subscribe")
            return std::vector{FakeDaemon::ok(r, nullptr), FakeStep::wait(std::chrono::milliseconds(3000)),
                               FakeStep::event(EventFrame{"state.changed", off.to_value()})};
        if (r.request.cmd == "state.get") return std::vector{FakeDaemon::ok(r, protecting.to_value())};
        return std::vector{FakeDaemon::ok(r, {{"ok", true}, {"error_code", nullptr}})};
    });
    auto b = rig.make();
    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    // The subscription's own fresh state comes first.
    const std::size_t connected = wait_events(*hooks, 1);
    ASSERT_EQ(connected, 1u);

    auto got = b->call("protect.off", {{"confirm", true}});
    ASSERT_TRUE(got) << got.error().dump();
    EXPECT_EQ(*got, (json{{"ok", true}, {"error_code", nullptr}}));
    auto events = hooks->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, "state:changed");
    // Still "protected" although protection was just turned off: the event carries what the daemon
    // reports at that moment, not what the command was expected to achieve.
    EXPECT_EQ(events[1].payload["light"], "protected");

    // Exactly 3, so the push is relayed once and brings no further state event with it.
    ASSERT_EQ(wait_events(*hooks, 3), 3u);
    events = hooks->events();
    EXPECT_EQ(events[2].event, "state:changed");
    EXPECT_EQ(events[2].payload["light"], "off");
}

}  // namespace
}  // namespace vorlo
