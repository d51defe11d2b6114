// Connections of the protected user that sit idle or stop halfway through a
// frame: none of them may keep the app out, and the app's own subscription
// is never the one that gives way.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/test_user.hpp"

using namespace vorlo;
using vorlo::testing::eventually;
using namespace vorlo::test;
using namespace std::chrono_literals;

namespace {

const std::string kServed = R"({"id":9,"ok":true,"result":{"args":{},"cmd":"state.get"}})";
const std::string kEvent = R"({"event":"state.changed","payload":{"n":1}})";
using Clock = std::chrono::steady_clock;

// A connection made by a process of its own (a child of this one), handed
// to this one: the server sees the child as its peer.
struct OtherProcess {
    vorlo::testing::PeerClient peer;
    Client client;
    explicit OtherProcess(const std::string& path)
        : peer(path, static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid())),
          client(::dup(peer.fd())) {}
};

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

// Past their cap, subscriptions from one process close that process's own
// newest, so a process that floods them neither fills the connection table
// nor the hub, nor closes what another process subscribed: the app's
// requests and its own subscription are served all along.
TEST_F(ServerTest, SubscriptionsBeyondTheirCapCloseTheFloodersNewest) {
    start();
    OtherProcess app(path);
    ASSERT_TRUE(app.client.connected());
    ASSERT_TRUE(app.client.call(R"({"id":1,"cmd":"subscribe"})"));
    const std::size_t kSubscribers = limits.max_connections;
    const std::size_t cap = limits.max_subscriptions;
    ASSERT_LT(cap, kSubscribers);
    std::vector<std::unique_ptr<Client>> subscribers;
    for (std::size_t i = 0; i < kSubscribers; ++i) {
        subscribers.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(subscribers.back()->call(R"({"id":1,"cmd":"subscribe"})")) << i;
    }
    // The app is #1 and the flood #2 on: each one past the cap closed the
    // one before it.
    const std::string line = "newest of the process with the most at the cap of " + std::to_string(cap) +
                             " subscriptions; closed for a new one";
    for (std::size_t i = cap - 1; i < kSubscribers; ++i) {
        const std::string tag = "rpc #" + std::to_string(i + 1) + ": ";
        EXPECT_TRUE(log->wait_for(tag + line)) << i;
        EXPECT_TRUE(log->wait_for(tag + "closed")) << i;
        EXPECT_TRUE(subscribers[i - 1]->at_end()) << i;
    }
    EXPECT_EQ(lines_with(log->lines(), line), kSubscribers - cap + 1);
    EXPECT_TRUE(eventually([&] { return hub->size() == cap; })) << hub->size();

    Client requests(path);
    EXPECT_EQ(requests.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    hub->emit("state.changed", {{"n", 1}});
    EXPECT_EQ(app.client.read_body(), kEvent);
    EXPECT_EQ(subscribers.front()->read_body(), kEvent);
    EXPECT_EQ(subscribers.back()->read_body(), kEvent);
    EXPECT_EQ(app.client.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    EXPECT_EQ(lines_with(log->lines(), "more are closed unread"), 0u);
}

// A flood of subscriptions beside the app's own, by one process of the user
// subscribing again and again or by many each subscribing once, as fast as
// the server answers: the app's subscription gets every event, and its
// requests are answered, throughout.
TEST_F(ServerTest, TheAppKeepsItsSubscriptionUnderASubscriptionFlood) {
    struct Case {
        const char* what;
        bool many_processes;
    };
    const Case cases[] = {{"one process", false}, {"a process per subscription", true}};
    for (const auto& c : cases) {
        log = std::make_shared<MemoryLog>();
        start();
        OtherProcess app(path);
        ASSERT_TRUE(app.client.call(R"({"id":1,"cmd":"subscribe"})")) << c.what;
        std::vector<std::unique_ptr<OtherProcess>> others;
        std::vector<std::unique_ptr<Client>> own;
        constexpr int kFlood = 40;
        for (int i = 0; i < kFlood; ++i) {
            Client* sub = nullptr;
            if (c.many_processes) {
                others.push_back(std::make_unique<OtherProcess>(path));
                sub = &others.back()->client;
            } else {
                own.push_back(std::make_unique<Client>(path));
                sub = own.back().get();
            }
            ASSERT_TRUE(sub->call(R"({"id":1,"cmd":"subscribe"})")) << c.what << " " << i;
            hub->emit("state.changed", {{"n", i}});
            EXPECT_EQ(app.client.read_body(), R"({"event":"state.changed","payload":{"n":)" + std::to_string(i) + "}}")
                << c.what << " " << i;
            if (i % 8 == 0) {
                Client requests(path);
                EXPECT_EQ(requests.call(R"({"id":9,"cmd":"state.get"})"), kServed) << c.what << " " << i;
            }
        }
        EXPECT_EQ(app.client.call(R"({"id":9,"cmd":"state.get"})"), kServed) << c.what;
        EXPECT_FALSE(app.client.closed_now()) << c.what;
        // Each child holds what those made before it held: the newest go first.
        while (!others.empty()) others.pop_back();
        server->stop();
        server.reset();
    }
}

// A frame has its deadline from its first byte: bytes that trickle in, each
// well within the deadline of the one before, do not renew it.
TEST_F(ServerTest, ATrickledFrameIsClosedAtItsDeadlineFromTheFirstByte) {
    limits.frame_read = 1s;
    start();
    const std::string frame = body(R"({"id":1,"cmd":"state.get","args":{"pad":"xxxxxxxxxxxxxxxxxxxxxxxx"}})");
    Client slow(path);
    ASSERT_TRUE(log->wait_for(connected_line(1)));
    const auto first = Clock::now();
    std::size_t sent = 0;
    // One byte every 200 ms: the whole frame would take 14 s.
    while (sent < frame.size() && !slow.closed_now() && Clock::now() - first < 20s) {
        slow.send_raw(frame.substr(sent++, 1));
        std::this_thread::sleep_for(200ms);
    }
    const auto took = Clock::now() - first;
    EXPECT_TRUE(log->wait_for("rpc #1: framing error (timed out); closed"));
    EXPECT_LT(sent, frame.size() / 2);
    // The deadline and a loaded machine's delays, far below the frame's 14 s.
    EXPECT_LT(took, 7s);
    EXPECT_TRUE(slow.at_end());
}

// Peers of the user that keep more connections than the cap each inside a
// frame, sending one byte a second and replacing any that closes: the app's
// requests, each on a new connection as after a lost one, are all answered.
TEST_F(ServerTest, AByteAtATimeFloodNeverLocksTheAppOut) {
    limits.max_connections = 8;
    limits.max_subscriptions = 2;
    start();
    const std::size_t kFlood = limits.max_connections + 4;
    std::atomic<bool> stop{false};
    std::atomic<int> replaced{0};
    std::thread flood([&] {
        const std::string header("\x00\x00\x10\x00", 4);
        std::vector<std::unique_ptr<Client>> peers;
        std::vector<std::size_t> at;
        while (!stop.load()) {
            for (std::size_t i = 0; i < kFlood; ++i) {
                if (i == peers.size()) {
                    peers.push_back(nullptr);
                    at.push_back(0);
                }
                if (!peers[i] || peers[i]->closed_now()) {
                    if (peers[i]) ++replaced;
                    peers[i] = std::make_unique<Client>(path);
                    at[i] = 0;
                }
                // The header, then the body's first bytes, one at a time.
                peers[i]->send_raw(at[i] < header.size() ? header.substr(at[i], 1) : std::string("["));
                ++at[i];
            }
            for (int k = 0; k < 10 && !stop.load(); ++k) std::this_thread::sleep_for(100ms);
        }
    });
    // The flood holds the cap inside frames once a newcomer of its own has
    // taken the place of one.
    const std::string inside = "inside a frame at the cap of 8 connections; closed for a new one";
    EXPECT_TRUE(eventually([&] { return lines_with(log->lines(), inside) >= 1; }));
    constexpr int kCalls = 10;
    for (int asked = 0; asked < kCalls; ++asked) {
        Client app(path);
        EXPECT_EQ(app.call(R"({"id":9,"cmd":"state.get"})"), kServed) << asked;
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    flood.join();
    EXPECT_GE(replaced.load(), 1);
}

// A process of the user that floods the server with connections, silent
// ones as fast as they are taken, only ever gives up its own places: the
// app's connection that has not sent yet, though the oldest, and its kept
// connection waiting between requests are left alone.
TEST_F(ServerTest, AFloodOfOneProcessOnlyClosesItsOwnConnections) {
    limits.max_connections = 4;
    limits.max_subscriptions = 1;
    start();
    OtherProcess app(path);
    ASSERT_EQ(app.client.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    OtherProcess starting(path);
    ASSERT_TRUE(log->wait_for("rpc #2: connected uid " + std::to_string(::geteuid()) + " pid " +
                              std::to_string(starting.peer.pid()) + " exe " +
                              std::filesystem::read_symlink("/proc/self/exe").string()));
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 20; ++i) {
        flood.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(log->wait_for(connected_line(i + 3))) << i;
    }
    EXPECT_GE(lines_with(log->lines(), "idle at the cap of 4 connections; closed for a new one"), 18u);
    EXPECT_FALSE(app.client.closed_now());
    EXPECT_FALSE(starting.client.closed_now());
    EXPECT_EQ(starting.client.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    EXPECT_EQ(app.client.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    EXPECT_TRUE(flood.front()->at_end());
    EXPECT_FALSE(flood.back()->closed_now());
}

// At the cap the place given up is, in order: one waiting for its next
// frame or inside one, longest first, then one that has sent nothing yet.
TEST_F(ServerTest, AtTheCapThoseInsideAFrameGoBeforeThoseNeverServed) {
    limits.max_connections = 3;
    limits.max_subscriptions = 1;
    start();
    Client fresh(path);  // #1: says nothing
    ASSERT_TRUE(log->wait_for(connected_line(1)));
    Client trickle(path);  // #2: inside a frame
    trickle.send_raw(std::string("\x00\x00", 2));
    // Its thread is inside the frame once it has taken the bytes.
    ASSERT_TRUE(eventually([&] { return trickle.all_taken(); }));
    Client served(path);  // #3: answered, then waiting
    ASSERT_EQ(served.call(R"({"id":9,"cmd":"state.get"})"), kServed);

    // A served one is waiting once its reply is written, though its thread
    // may not have noted the reply's end yet.
    auto served_gave_way = [&](int n) {
        const std::string tag = "rpc #" + std::to_string(n) + ": ";
        const std::string rest = " at the cap of 3 connections; closed for a new one";
        return eventually([&] {
            const auto lines = log->lines();
            return lines_with(lines, tag + "idle" + rest) + lines_with(lines, tag + "with its reply unread" + rest) == 1;
        });
    };
    Client first(path);  // #4
    EXPECT_EQ(first.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    EXPECT_TRUE(log->wait_for("rpc #2: inside a frame at the cap of 3 connections; closed for a new one"));
    EXPECT_TRUE(trickle.at_end());
    Client second(path);  // #5
    EXPECT_EQ(second.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    EXPECT_TRUE(served_gave_way(3));
    Client third(path);  // #6: #4 has waited longest now
    EXPECT_EQ(third.call(R"({"id":9,"cmd":"state.get"})"), kServed);
    EXPECT_TRUE(served_gave_way(4));
    EXPECT_FALSE(fresh.closed_now());
    EXPECT_EQ(fresh.call(R"({"id":9,"cmd":"state.get"})"), kServed);
}

// A connection that loses its place while its request waits for the core
// is closed without the request being run, and gives its place back as soon
// as it gets the core: places held by requests queued there come free as
// fast as the core turns, not as slowly as the requests would run.
TEST_F(ServerTest, ARequestWaitingForTheCoreIsNotRunOnceItsPlaceIsGone) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    handler = std::make_shared<FnHandler>([&](const std::string& cmd, const nlohmann::json& args)
                                              -> Result<nlohmann::json, RpcError> {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        return nlohmann::json{{"cmd", cmd}, {"args", args}};
    });
    limits.max_connections = 2;
    limits.max_subscriptions = 1;
    start();
    OtherProcess holder(path);  // #1: its request holds the core
    holder.client.send_body(R"({"id":9,"cmd":"state.get"})");
    entered.get_future().wait();
    Client queued(path);  // #2: its request waits for the core
    queued.send_body(R"({"id":9,"cmd":"state.get"})");
    EXPECT_TRUE(eventually([&] { return queued.all_taken(); }));
    // #3, of the process holding the most: #2 gives way (as it runs its
    // request, unless its thread is slower to get there than this one).
    auto newcomer = std::async(std::launch::async, [&] { return Client(path).call(R"({"id":9,"cmd":"state.get"})"); });
    EXPECT_TRUE(eventually([&] { return queued.closed_now(); }));
    release.set_value();
    EXPECT_EQ(holder.client.read_body(), kServed);
    EXPECT_EQ(newcomer.get(), kServed);
    EXPECT_EQ(handler->calls().size(), 2u);
    EXPECT_EQ(lines_with(log->lines(), " at the cap of 2 connections; closed for a new one"), 1u);
}
