// The request connection against a scripted daemon.
#include "backend/daemon_client.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

std::string frame_of(const std::string& body) { return testing::frame_header(body.size()) + body; }

std::string outcome(const Result<json, DaemonError>& r) {
    if (r) return r->dump();
    if (r.error().kind == DaemonError::Kind::Rpc) return "Rpc " + std::string(to_string(r.error().rpc.code)) + " " + r.error().detail();
    return r.error().detail();
}

// Answers every request with its own args.

TEST(DaemonCall, RequestTextCarriesTheLanguage) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), FakeDaemon::echo);
    auto b = rig.make();
    ASSERT_TRUE(b->daemon_call(Command::StateGet, json::object(), 30s));
    ASSERT_TRUE(b->call("settings.set", {{"key", "language"}, {"value", "en"}}));
    ASSERT_TRUE(b->daemon_call(Command::HealthRun, {{"level", "quick"}}, 30s));
    ASSERT_TRUE(b->daemon_call(Command::StateGet, {{"lang", "zh-CN"}, {"x", 1}}, 30s));
    ASSERT_TRUE(b->daemon_call(Command::StateGet, nullptr, 30s));
    EXPECT_EQ(outcome(b->daemon_call(Command::StateGet, json::array({1, 2}), 30s)), R"({"lang":"en"})");

    std::vector<std::string> texts;
    for (const auto& r : d.requests()) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"id":1,"cmd":"state.get","args":{"lang":"zh-CN"}})",
                         R"({"id":2,"cmd":"state.get","args":{"lang":"en"}})",  // the language change's fresh state
                         R"({"id":3,"cmd":"health.run","args":{"lang":"en","level":"quick"}})",
                         R"({"id":4,"cmd":"state.get","args":{"lang":"en","x":1}})",
                         R"({"id":5,"cmd":"state.get","args":{"lang":"en"}})",
                         R"({"id":6,"cmd":"state.get","args":{"lang":"en"}})",
                     }));
    EXPECT_EQ(d.connections(), 1) << "the connection is kept";
}

TEST(DaemonCall, Answers) {
    struct Case {
        std::string name;
        std::function<std::vector<FakeStep>(const FakeRequest&)> script;
        std::string want;
    };
    auto body = [](std::uint64_t id, const std::string& rest) {
        return frame_of("{\"id\":" + std::to_string(id) + rest + "}");
    };
    const Case cases[] = {
        {"events and stale ids are skipped",
         [&](const FakeRequest& r) {
             return std::vector<FakeStep>{
                 FakeStep::event(EventFrame{"state.changed", {{"light", "off"}}}),
                 FakeStep::answer(Response::success(r.request.id - 1, "stale")),
                 FakeStep::answer(Response::success(r.request.id + 7, "ahead")),
                 FakeStep::raw(frame_of(R"({"id":1,"cmd":"subscribe"})")),
                 FakeDaemon::ok(r, "mine"),
             };
         },
         R"("mine")"},
        {"ok without result", [&](const FakeRequest& r) { return std::vector{FakeStep::raw(body(r.request.id, R"(,"ok":true)"))}; },
         "null"},
        {"ok with an error beside the result",
         [&](const FakeRequest& r) {
             return std::vector{FakeStep::raw(body(r.request.id, R"(,"ok":true,"result":1,"error":{"code":"OFFLINE"})"))};
         },
         "1"},
        {"failure without error", [&](const FakeRequest& r) { return std::vector{FakeStep::raw(body(r.request.id, R"(,"ok":false)"))}; },
         "Rpc DAEMON_NOT_RUNNING EMPTY_ERROR"},
        {"failure with a null error",
         [&](const FakeRequest& r) { return std::vector{FakeStep::raw(body(r.request.id, R"(,"ok":false,"error":null)"))}; },
         "Rpc DAEMON_NOT_RUNNING EMPTY_ERROR"},
        {"daemon error",
         [&](const FakeRequest& r) {
             return std::vector{FakeStep::answer(Response::failure(r.request.id, RpcError{ErrorCode::PermissionDenied, "NOT_INSTALLED"}))};
         },
         "Rpc PERMISSION_DENIED NOT_INSTALLED"},
        {"daemon error without detail",
         [&](const FakeRequest& r) {
             return std::vector{FakeStep::raw(body(r.request.id, R"(,"ok":false,"error":{"code":"CODE_INVALID"})"))};
         },
         "Rpc CODE_INVALID "},
    };
    for (const auto& c : cases) {
        testing::BackendRig rig;
        FakeDaemon d(rig.socket(), c.script);
        auto b = rig.make();
        EXPECT_EQ(outcome(b->daemon_call(Command::StateGet, json::object(), 5s)), c.want) << c.name;
        // The connection stays open after an answer, whatever it said.
        EXPECT_EQ(outcome(b->daemon_call(Command::StateGet, json::object(), 5s)), c.want) << c.name;
        EXPECT_EQ(d.connections(), 1) << c.name;
    }
}

TEST(DaemonCall, AClosedKeptConnectionIsTriedOnceMore) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& r) {
        // The first connection answers once and goes, as a restarting daemon's.
        if (r.connection == 0) return std::vector<FakeStep>{FakeDaemon::ok(r, 1), FakeStep::close()};
        return std::vector<FakeStep>{FakeDaemon::ok(r, 2)};
    });
    auto b = rig.make();
    EXPECT_EQ(outcome(b->daemon_call(Command::StateGet, json::object(), 5s)), "1");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome(b->daemon_call(Command::StateGet, json::object(), 5s)), "2");
    const auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].connection, 1);
    EXPECT_EQ(reqs[1].request.id, 3u) << "the failed attempt took id 2";
}

TEST(DaemonCall, AnAnswerThatBeganIsNeverSentAgain) {
    struct Case {
        std::string name;
        std::vector<FakeStep> steps;
        std::string want;
    };
    const Case cases[] = {
        {"close inside the length", {FakeStep::raw(std::string("\0\0", 2)), FakeStep::close()}, "IO:io: unexpected end of file"},
        {"close inside the body", {FakeStep::raw(testing::frame_header(100) + "{\"id\""), FakeStep::close()},
         "IO:io: unexpected end of file"},
        {"too large", {FakeStep::raw(testing::frame_header(1048577))}, "IO:frame of 1048577 bytes exceeds 1048576"},
        {"not JSON", {FakeStep::raw(frame_of("{\"id\":")), FakeStep::close()}, "IO:json: malformed at byte 5"},
        {"a repeated member", {FakeStep::raw(frame_of(R"({"id":1,"ok":true,"ok":false})"))},
         "IO:json: duplicate field `ok`"},
        {"an error code the app does not know", {FakeStep::raw(frame_of(R"({"id":1,"ok":false,"error":{"code":"NEW_CODE"}})"))},
         "IO:json: unknown error code for field `code` for field `error`"},
    };
    for (const auto& c : cases) {
        testing::BackendRig rig;
        FakeDaemon d(rig.socket(), [&](const FakeRequest&) { return c.steps; });
        auto b = rig.make();
        EXPECT_EQ(outcome(b->daemon_call(Command::UninstallRun, {{"confirm", true}}, 5s)), c.want) << c.name;
        EXPECT_EQ(d.requests().size(), 1u) << c.name;
        // The broken connection is dropped; the next call connects afresh.
        (void)b->daemon_call(Command::StateGet, json::object(), 5s);
        EXPECT_EQ(d.connections(), 2) << c.name;
    }
}

TEST(DaemonCall, SilenceTimesOutAndTheNextCallConnectsAfresh) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& r) {
        if (r.connection == 0) return std::vector<FakeStep>{};
        return std::vector<FakeStep>{FakeDaemon::ok(r, "late")};
    });
    auto b = rig.make();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(b->daemon_call(Command::ExitTest, json::object(), 1s)), "TIMEOUT");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(d.requests().size(), 1u) << "a time-out is not retried";
    EXPECT_EQ(outcome(b->daemon_call(Command::StateGet, json::object(), 5s)), R"("late")");
    EXPECT_EQ(d.connections(), 2);
}

// A daemon that keeps its socket open and answers nothing (stopped, hung):
// a wait under way ends once the event connection finds it silent, long
// before its time-out, and while it is silent nothing more is sent, so no
// request waits in its socket to run whenever it wakes.
TEST(DaemonCall, ASilentDaemonIsNotWaitedFor) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest&) { return std::vector<FakeStep>{}; });
    auto b = rig.make();
    b->lock_state()->daemon_up = true;
    b->pulse().set(DaemonPulse::Heard::Answering);
    // Heard on the event connection: a read that runs out is a slow
    // command, not a daemon gone.
    EXPECT_EQ(outcome(b->daemon_call(Command::ExitTest, json::object(), 1s)), "TIMEOUT");
    EXPECT_TRUE(b->lock_state()->daemon_up);

    std::thread verdict([&] {
        (void)testing::eventually([&] { return d.requests().size() == 2; });
        b->pulse().set(DaemonPulse::Heard::Silent);
    });
    const auto began = std::chrono::steady_clock::now();
    const auto resumed = b->daemon_call_json(Command::ProtectResume, json::object(), 300s);
    verdict.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_EQ(resumed, (nlohmann::ordered_json{{"ok", false}, {"error_code", "DAEMON_NOT_RUNNING"}, {"detail", "NOT_ANSWERING"}}));
    EXPECT_FALSE(b->lock_state()->daemon_up);
    EXPECT_EQ(outcome(b->daemon_call(Command::StateGet, json::object(), 5s)), "NOT_ANSWERING");
    EXPECT_EQ(d.requests().size(), 2u) << "nothing sent to a silent daemon";
}

TEST(DaemonCall, FrameSizeLimitIsInclusive) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& r) {
        const std::string head = "{\"id\":" + std::to_string(r.request.id) + ",\"ok\":true,\"result\":\"";
        std::string body = head + std::string(kMaxFrameBytes - head.size() - 2, 'a') + "\"}";
        return std::vector{FakeStep::raw(frame_of(body))};
    });
    auto b = rig.make();
    auto got = b->daemon_call(Command::DiagExport, json::object(), 5s);
    ASSERT_TRUE(got) << outcome(got);
    // {"id":1,"ok":true,"result":"…"} around the text.
    EXPECT_EQ(got->get_ref<const std::string&>().size(), kMaxFrameBytes - 30);
}

TEST(DaemonCall, ARequestTooLargeIsNotSent) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), FakeDaemon::echo);
    auto b = rig.make();
    EXPECT_EQ(outcome(b->daemon_call(Command::ExitImportKey, {{"content", std::string(kMaxFrameBytes, 'k')}}, 5s)),
              "IO:frame of 1048645 bytes exceeds 1048576");
    EXPECT_TRUE(d.requests().empty());
}

TEST(DaemonCall, NoDaemon) {
    struct Case {
        std::string name;
        std::function<std::filesystem::path(const testing::BackendRig&)> socket;
        std::string detail;
        bool daemon_up_after;
    };
    const Case cases[] = {
        {"no socket file", [](const testing::BackendRig& r) { return r.socket(); }, "SOCKET_UNAVAILABLE", false},
        {"a file nobody listens on",
         [](const testing::BackendRig& r) {
             testing::spit(r.dir / "plain", "");
             return r.dir / "plain";
         },
         "SOCKET_UNAVAILABLE", false},
        {"a path too long for the address",
         [](const testing::BackendRig& r) { return r.dir / std::string(200, 's'); }, "IO:invalid input parameter", true},
        {"a folder in the way", [](const testing::BackendRig& r) {
             testing::spit(r.dir / "f", "");
             return r.dir / "f" / "d.sock";
         },
         "IO:not a directory", true},
    };
    for (const auto& c : cases) {
        testing::BackendRig rig;
        BackendConfig cfg = rig.config();
        cfg.socket_path = c.socket(rig);
        auto b = RealBackend::create(cfg);
        b->lock_state()->daemon_up = true;
        const nlohmann::ordered_json got = b->daemon_call_json(Command::ExitTest, json::object(), 5s,
                                             {{"latency_ms", nullptr}, {"exit_ip", nullptr}, {"ok", "kept?"}});
        EXPECT_EQ(got, (nlohmann::ordered_json{{"ok", "kept?"}, {"error_code", "DAEMON_NOT_RUNNING"}, {"detail", c.detail},
                             {"latency_ms", nullptr}, {"exit_ip", nullptr}}))
            << c.name;
        EXPECT_EQ(b->lock_state()->daemon_up, c.daemon_up_after) << c.name;
        EXPECT_EQ(b->daemon_call_json(Command::ExitTest, json::object(), 5s, json::array({1})),
                  (nlohmann::ordered_json{{"ok", false}, {"error_code", "DAEMON_NOT_RUNNING"}, {"detail", c.detail}}))
            << c.name << ": extra that is no object adds nothing";
    }
}

TEST(DaemonCallJson, ResultsAndDaemonErrors) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& r) {
        if (r.request.cmd == "protect.on")
            return std::vector{FakeStep::answer(Response::failure(r.request.id, RpcError{ErrorCode::PermissionDenied, "NOT_INSTALLED"}))};
        return std::vector{FakeDaemon::ok(r, {{"ok", true}, {"latency_ms", 12}})};
    });
    auto b = rig.make();
    EXPECT_EQ(b->daemon_call_json(Command::ExitTest, json::object(), 5s, {{"extra", 1}}),
              (json{{"ok", true}, {"latency_ms", 12}}));
    EXPECT_EQ(b->daemon_call_json(Command::ProtectOn, json::object(), 5s),
              (nlohmann::ordered_json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "NOT_INSTALLED"}}));
}

TEST(DaemonCall, ConcurrentCallersEachGetTheirOwnAnswer) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), FakeDaemon::echo);
    auto b = rig.make();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                auto got = b->daemon_call(Command::StateGet, {{"n", t * 100 + i}}, 5s);
                ASSERT_TRUE(got) << outcome(got);
                EXPECT_EQ((*got)["n"], t * 100 + i);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(d.requests().size(), 100u);
    EXPECT_EQ(d.connections(), 1);
}

}  // namespace
}  // namespace vorlo
