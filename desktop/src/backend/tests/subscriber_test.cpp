// The subscriber thread's body against a scripted daemon, its pauses taken
// by a recording pacer instead of the clock.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/events.hpp"
#include "backend_fixture.hpp"
#include "testing/fake_daemon.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

// What the thread called, in order, as short texts.
class Calls final : public DaemonEvents {
public:
    void on_event(std::string_view name, const json& payload) override {
        add("event " + std::string(name) + " " + payload.dump());
    }
    void on_connected() override { add("connected"); }
    void on_silent() override { add("silent"); }
    void on_answering() override { add("answering"); }
    void on_disconnected(bool lost) override { add(lost ? "lost" : "down"); }

    void add(std::string s) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(s));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(m_);
        return calls_;
    }

private:
    std::mutex m_;
    std::vector<std::string> calls_;
};

// Records each whole pause and, through `mark`, what had happened by then;
// ends the thread after `limit` pauses.
class RecordingPacer final : public Pacer {
public:
    explicit RecordingPacer(std::size_t limit, Calls& calls) : limit_(limit), calls_(calls) {}
    std::chrono::steady_clock::time_point now() override { return {}; }
    void sleep(std::chrono::milliseconds) override {}
    bool pause(std::chrono::milliseconds total, const std::atomic<bool>&) override {
        pauses.push_back(total.count());
        calls_.add("pause " + std::to_string(total.count()));
        return pauses.size() < limit_;
    }
    std::vector<long> pauses;

private:
    std::size_t limit_;
    Calls& calls_;
};

std::vector<FakeStep> refuse(const FakeRequest& req) {
    return {FakeStep::answer(Response::failure(req.request.id, RpcError{ErrorCode::PermissionDenied, "PEER_REFUSED"}))};
}

TEST(Subscriber, NoListenerTellsOnceAndBacksOff) {
    testing::BackendRig rig;
    Calls calls;
    RecordingPacer pacer(7, calls);
    std::atomic<bool> stop{false};
    run_subscriber(rig.socket(), calls, stop, pacer);
    EXPECT_EQ(pacer.pauses, (std::vector<long>{2000, 4000, 8000, 10000, 10000, 10000, 10000}));
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"down", "pause 2000", "pause 4000", "pause 8000", "pause 10000",
                                                     "pause 10000", "pause 10000", "pause 10000"}));
}

TEST(Subscriber, RefusedSubscriptionIsAFailedAttempt) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), refuse);
    Calls calls;
    RecordingPacer pacer(4, calls);
    std::atomic<bool> stop{false};
    run_subscriber(rig.socket(), calls, stop, pacer);
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"down", "pause 2000", "pause 4000", "pause 8000", "pause 10000"}));
    const auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 4u) << "one attempt before each pause";
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].text, R"({"id":0,"cmd":"subscribe","args":{}})");
        EXPECT_EQ(reqs[i].connection, static_cast<int>(i));
    }
}

TEST(Subscriber, RelaysEventsAndStartsOverAfterALoss) {
    testing::BackendRig rig;
    // The first connection subscribes, sees a stale answer, two events and
    // a request frame, then breaks; every later attempt is refused.
    FakeDaemon d(rig.socket(), [](const FakeRequest& req) -> std::vector<FakeStep> {
        if (req.connection > 0) return refuse(req);
        return {FakeStep::answer(Response::success(7, json::object())),
                FakeStep::event(EventFrame{"progress", {{"op", "protect.on"}}}),
                FakeDaemon::ok(req, {{"subscribed", true}}),
                FakeStep::event(EventFrame{"state.changed", {{"light", "off"}}}),
                FakeStep::answer(Response::success(9, json::object())),
                FakeStep::event(EventFrame{"error", json::array()}),
                FakeStep::close()};
    });
    Calls calls;
    RecordingPacer pacer(3, calls);
    std::atomic<bool> stop{false};
    run_subscriber(rig.socket(), calls, stop, pacer);
    EXPECT_EQ(calls.all(), (std::vector<std::string>{
                               "connected",
                               R"(event state.changed {"light":"off"})",
                               "event error []",
                               "lost",        // made again at once, refused
                               "pause 2000",
                               "pause 4000",  // refused, and nothing told
                               "pause 8000",
                           }));
    EXPECT_EQ(d.requests().size(), 4u);
}

TEST(Subscriber, AnEventCutOffEndsTheSubscription) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& req) -> std::vector<FakeStep> {
        if (req.connection > 0) return refuse(req);
        // Half a frame, then silence: the stream is out of step.
        return {FakeDaemon::ok(req, json::object()), FakeStep::raw(testing::frame_header(40) + "{\"ev")};
    });
    Calls calls;
    RecordingPacer pacer(1, calls);
    std::atomic<bool> stop{false};
    run_subscriber(rig.socket(), calls, stop, pacer, SubscriberTimes{5s, 100ms});
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"connected", "lost", "pause 2000"}));
}

// A clock that moves 5 s each time it is read: every subscription has lived
// long by the time it is lost.
class LongLivedPacer final : public Pacer {
public:
    explicit LongLivedPacer(std::size_t limit, Calls& calls) : limit_(limit), calls_(calls) {}
    std::chrono::steady_clock::time_point now() override { return at_ += 5s; }
    void sleep(std::chrono::milliseconds) override {}
    bool pause(std::chrono::milliseconds total, const std::atomic<bool>&) override {
        calls_.add("pause " + std::to_string(total.count()));
        return ++paused_ < limit_;
    }

private:
    std::chrono::steady_clock::time_point at_{};
    std::size_t limit_;
    std::size_t paused_ = 0;
    Calls& calls_;
};

// A subscription the daemon closed (to make room, or in a restart that is
// already over) is made again at once, and the daemon is said to be down
// only when that fails.
TEST(Subscriber, ALostSubscriptionIsMadeAgainBeforeTheDaemonIsSaidDown) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& req) -> std::vector<FakeStep> {
        if (req.connection > 1) return refuse(req);
        return {FakeDaemon::ok(req, {{"subscribed", true}}),
                FakeStep::event(EventFrame{"progress", {{"n", req.connection}}}), FakeStep::close()};
    });
    Calls calls;
    LongLivedPacer pacer(2, calls);
    std::atomic<bool> stop{false};
    run_subscriber(rig.socket(), calls, stop, pacer);
    EXPECT_EQ(calls.all(), (std::vector<std::string>{
                               "connected",
                               R"(event progress {"n":0})",
                               "connected",  // no pause and nothing told between
                               R"(event progress {"n":1})",
                               "lost",  // made again once more, refused
                               "pause 2000",
                               "pause 4000",
                           }));
    const auto reqs = d.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].connection, 2) << "the third, at once after the second loss";
}

// A daemon that closes every subscription as soon as it is made: the one
// made again at once is lost too, and that is told and waited for.
TEST(Subscriber, ASubscriptionLostAgainAtOnceIsToldAndWaitedFor) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& req) -> std::vector<FakeStep> {
        return {FakeDaemon::ok(req, {{"subscribed", true}}), FakeStep::close()};
    });
    Calls calls;
    RecordingPacer pacer(2, calls);  // its clock stands still
    std::atomic<bool> stop{false};
    run_subscriber(rig.socket(), calls, stop, pacer);
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"connected", "connected", "lost", "pause 2000", "connected",
                                                     "connected", "lost", "pause 2000"}));
}

TEST(Subscriber, StopFlagEndsIt) {
    testing::BackendRig rig;
    Calls calls;
    RecordingPacer pacer(100, calls);
    std::atomic<bool> stop{true};
    run_subscriber(rig.socket(), calls, stop, pacer);
    EXPECT_TRUE(calls.all().empty()) << "raised before the start: no attempt";

    // Raised while subscribed: seen at the next read time-out.
    FakeDaemon d(rig.socket(), [](const FakeRequest& req) { return std::vector<FakeStep>{FakeDaemon::ok(req, {})}; });
    stop = false;
    struct StopOnConnect final : DaemonEvents {
        std::atomic<bool>* stop;
        std::vector<std::string> seen;
        void on_event(std::string_view, const json&) override { seen.push_back("event"); }
        void on_connected() override {
            seen.push_back("connected");
            *stop = true;
        }
        void on_silent() override { seen.push_back("silent"); }
        void on_answering() override { seen.push_back("answering"); }
        void on_disconnected(bool) override { seen.push_back("disconnected"); }
    } events;
    events.stop = &stop;
    run_subscriber(rig.socket(), events, stop, pacer);
    EXPECT_EQ(events.seen, std::vector<std::string>{"connected"});
}

// The calls, with the stop flag raised at the first one named `last`.
class CallsUntil final : public DaemonEvents {
public:
    CallsUntil(Calls& calls, std::string last, std::atomic<bool>& stop) : calls_(calls), last_(std::move(last)), stop_(stop) {}
    void on_event(std::string_view name, const json& payload) override { calls_.on_event(name, payload); }
    void on_connected() override { add("connected"); }
    void on_silent() override { add("silent"); }
    void on_answering() override { add("answering"); }
    void on_disconnected(bool lost) override { add(lost ? "lost" : "down"); }

private:
    void add(const std::string& s) {
        calls_.add(s);
        if (s == last_) stop_ = true;
    }
    Calls& calls_;
    std::string last_;
    std::atomic<bool>& stop_;
};

// Short enough for a test; the answers the script holds back take far
// longer than the answer wait.
const SubscriberTimes kQuick{100ms, 100ms};
constexpr auto kHeldBack = 1500ms;

// A daemon that holds its socket open and answers nothing (stopped with
// SIGSTOP): a quiet subscription gets the question, a repeated subscribe,
// and no answer in time is told as silence; the connection is kept, and the
// answer when it comes tells the daemon answering again.
TEST(Subscriber, AQuietDaemonIsAskedAndItsSilenceToldUntilItAnswers) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& req) -> std::vector<FakeStep> {
        if (req.request.id == 0) return {FakeDaemon::ok(req, {{"subscribed", true}})};
        return {FakeStep::wait(kHeldBack), FakeDaemon::ok(req, {{"subscribed", true}})};
    });
    Calls calls;
    std::atomic<bool> stop{false};
    CallsUntil events(calls, "answering", stop);
    RecordingPacer pacer(1, calls);
    run_subscriber(rig.socket(), events, stop, pacer, kQuick);
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"connected", "silent", "answering"}));
    const auto reqs = d.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].text, R"({"id":1,"cmd":"subscribe","args":{}})");
    EXPECT_EQ(reqs[1].connection, 0) << "asked on the subscription itself";
    EXPECT_EQ(d.connections(), 1);
}

// Started against a stopped daemon: the subscribe goes unanswered, which is
// silence, and is waited for on; the daemon that runs again subscribes it.
TEST(Subscriber, AnUnansweredSubscribeIsSilenceAndIsWaitedFor) {
    testing::BackendRig rig;
    FakeDaemon d(rig.socket(), [](const FakeRequest& req) -> std::vector<FakeStep> {
        return {FakeStep::wait(kHeldBack), FakeDaemon::ok(req, {{"subscribed", true}})};
    });
    Calls calls;
    std::atomic<bool> stop{false};
    CallsUntil events(calls, "connected", stop);
    RecordingPacer pacer(1, calls);
    run_subscriber(rig.socket(), events, stop, pacer, kQuick);
    EXPECT_EQ(calls.all(), (std::vector<std::string>{"silent", "connected"}));
    EXPECT_EQ(d.connections(), 1);
}

// The clock moves only when the pacer sleeps.
class FakeClockPacer final : public Pacer {
public:
    std::chrono::steady_clock::time_point now() override { return at; }
    void sleep(std::chrono::milliseconds step) override {
        steps.push_back(step.count());
        at += step;
        if (on_sleep) on_sleep(steps.size());
    }
    std::chrono::steady_clock::time_point at{};
    std::vector<long> steps;
    std::function<void(std::size_t)> on_sleep;
};

TEST(SubscriberPause, StepsOfAtMost200msWithTheStopFlagLookedAtBeforeEach) {
    std::atomic<bool> stop{false};
    FakeClockPacer p;
    EXPECT_TRUE(p.pause(std::chrono::milliseconds(1050), stop));
    EXPECT_EQ(p.steps, (std::vector<long>{200, 200, 200, 200, 200, 50}));

    FakeClockPacer q;
    q.on_sleep = [&](std::size_t n) {
        if (n == 3) stop = true;
    };
    EXPECT_FALSE(q.pause(10s, stop));
    EXPECT_EQ(q.steps.size(), 3u) << "no further sleep once the flag is up";
}

}  // namespace
}  // namespace vorlo
