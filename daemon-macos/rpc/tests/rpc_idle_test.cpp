// Connections of the protected user that sit idle or stop halfway through a
// frame: none of them may keep the app out, and the app's own subscription
// is never the one that gives way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_fixture.hpp"

using namespace vorlo;
using namespace vorlo::test;
using namespace std::chrono_literals;

namespace {

const std::string kServed = R"({"id":9,"ok":true,"result":{"args":{},"cmd":"state.get"}})";


}  // namespace

// The cap's worth of idle connections, each connected and silent, plus one
// more: the newcomer is served, and the one idle longest gives way (never
// the subscriber, which still gets its events).
TEST_F(ServerTest, IdleConnectionsGiveWayToANewOne) {
    struct Case {
        const char* what;
        bool subscriber_first;
        int evicted;  // the connection number closed for the newcomer
    };
    const Case cases[] = {
        {"idle peers only", false, 1},
        {"the app's subscription among them", true, 2},
    };
    for (const auto& c : cases) {
        log = std::make_shared<MemoryLog>();
        start();
        std::unique_ptr<Client> subscriber;
        if (c.subscriber_first) {
            subscriber = std::make_unique<Client>(path);
            ASSERT_TRUE(subscriber->call(R"({"id":1,"cmd":"subscribe"})")) << c.what;
        }
        std::vector<std::unique_ptr<Client>> idle;
        const std::size_t idle_count = limits.max_connections - (c.subscriber_first ? 1 : 0);
        for (std::size_t i = 0; i < idle_count; ++i) {
            idle.push_back(std::make_unique<Client>(path));
            const int n = static_cast<int>(i) + (c.subscriber_first ? 2 : 1);
            ASSERT_TRUE(log->wait_for(connected_line(n))) << c.what << " " << n;
        }
        Client newcomer(path);
        EXPECT_EQ(newcomer.call(R"({"id":9,"cmd":"state.get"})"), kServed) << c.what;
        const std::string gone = "rpc #" + std::to_string(c.evicted) + ": ";
        EXPECT_TRUE(log->wait_for(gone + "idle at the cap of 64 connections; closed for a new one")) << c.what;
        EXPECT_TRUE(log->wait_for(gone + "closed")) << c.what;
        EXPECT_TRUE(idle.front()->at_end()) << c.what;
        EXPECT_EQ(lines_with(log->lines(), "more are closed unread"), 0u) << c.what;
        if (subscriber) {
            hub->emit("state.changed", {{"n", 1}});
            EXPECT_EQ(subscriber->read_body(), R"({"event":"state.changed","payload":{"n":1}})") << c.what;
        }
        // Every other idle connection is still served.
        EXPECT_EQ(idle.back()->call(R"({"id":9,"cmd":"state.get"})"), kServed) << c.what;
        server->stop();
        server.reset();
    }
}

// Each kind of silence ends at its own limit, set short here; a subscriber
// that only reads is not idle in that sense and stays.
TEST_F(ServerTest, SilentPeersAreClosedAtTheirLimit) {
    struct Case {
        const char* what;
        std::string sent;  // after which the client says nothing more
        bool answered;
        std::string line;
    };
    const Case cases[] = {
        {"half a frame", body(R"({"id":1,"cmd":"state.get"})").substr(0, 10), false,
         "framing error (timed out); closed"},
        {"a header alone", std::string("\0\0\0\x20", 4), false, "framing error (timed out); closed"},
        {"nothing at all", "", false, "idle past the limit; closed"},
        {"nothing after an answer", body(R"({"id":1,"cmd":"state.get"})"), true, "idle past the limit; closed"},
    };
    limits.frame_read = 100ms;
    limits.idle_limit = 300ms;
    start();
    Client subscriber(path);
    ASSERT_TRUE(subscriber.call(R"({"id":1,"cmd":"subscribe"})"));
    int n = 1;
    for (const auto& c : cases) {
        ++n;
        Client silent(path);
        silent.send_raw(c.sent);
        const std::string tag = "rpc #" + std::to_string(n) + ": ";
        EXPECT_TRUE(log->wait_for(tag + c.line)) << c.what;
        EXPECT_TRUE(log->wait_for(tag + "closed")) << c.what;
        if (c.answered) {
            EXPECT_TRUE(silent.read_body()) << c.what;
        }
        EXPECT_TRUE(silent.at_end()) << c.what;
    }
    // Silent far longer than the idle limit by now, and still subscribed.
    EXPECT_EQ(hub->size(), 1u);
    hub->emit("state.changed", {{"n", 2}});
    EXPECT_EQ(subscriber.read_body(), R"({"event":"state.changed","payload":{"n":2}})");
    EXPECT_EQ(subscriber.call(R"({"id":9,"cmd":"state.get"})"), kServed);
}

// Subscriptions from one process fill neither the connection table nor the
// hub: past their own cap each newcomer closes the oldest, and the app's
// requests and its own subscription are served all along.
TEST_F(ServerTest, SubscriptionsBeyondTheirCapCloseTheOldest) {
    start();
    const std::size_t kSubscribers = limits.max_connections;
    const std::size_t cap = limits.max_subscriptions;
    ASSERT_LT(cap, kSubscribers);
    std::vector<std::unique_ptr<Client>> subscribers;
    for (std::size_t i = 0; i < kSubscribers; ++i) {
        subscribers.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(subscribers.back()->call(R"({"id":1,"cmd":"subscribe"})")) << i;
    }
    for (std::size_t n = 1; n <= kSubscribers - cap; ++n) {
        const std::string tag = "rpc #" + std::to_string(n) + ": ";
        EXPECT_TRUE(log->wait_for(tag + "oldest at the cap of " + std::to_string(cap) +
                                  " subscriptions; closed for a new one"))
            << n;
        EXPECT_TRUE(log->wait_for(tag + "closed")) << n;
        EXPECT_TRUE(subscribers[n - 1]->at_end()) << n;
    }
    EXPECT_EQ(hub->size(), cap);

    Client requests(path), app_events(path);
    EXPECT_EQ(requests.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    ASSERT_TRUE(app_events.call(R"({"id":1,"cmd":"subscribe"})"));
    hub->emit("state.changed", {{"n", 1}});
    EXPECT_EQ(app_events.read_body(), R"({"event":"state.changed","payload":{"n":1}})");
    EXPECT_EQ(subscribers.back()->read_body(), R"({"event":"state.changed","payload":{"n":1}})");
    EXPECT_EQ(requests.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    EXPECT_EQ(lines_with(log->lines(), "more are closed unread"), 0u);
    EXPECT_EQ(hub->size(), cap);
}
