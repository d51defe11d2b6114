// Hostile local clients: what any process on the machine can send or withhold
// must not stop the server answering the protected user, nor grow its memory,
// threads or descriptors, nor reach its log.
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include "os/fd.hpp"
#include "os/spawn.hpp"
#include "server_fixture.hpp"
#include "testing/descriptors.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"

using namespace vorlo;
using namespace vorlo::test;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRefused = R"(,"ok":false,"error":{"code":"PERMISSION_DENIED","detail":"PEER_REFUSED"}})";

std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Resident memory of this process, in KiB.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}


using vorlo::testing::eventually;

}  // namespace

TEST_F(ServerTest, DeepFramesCloseTheirConnectionOnly) {
    // About 200 KB nesting 100,000 deep: parsed whole, it would take the
    // daemon's stack with it.
    const std::string deep = body(nested(100000));
    start();
    {
        Client accepted(path);
        accepted.send_raw(deep);
        EXPECT_TRUE(accepted.at_end());
        ASSERT_TRUE(log->wait_for("rpc #1: framing error (json: too_deep at byte 16); closed"));
    }
    policy->refuse = true;
    {
        Client refused(path);
        EXPECT_EQ(refused.call(deep), R"({"id":0)" + kRefused);
    }
    policy->refuse = false;
    Client after(path);
    EXPECT_EQ(after.call(R"({"id":3,"cmd":"state.get"})"), R"({"id":3,"ok":true,"result":{"args":{},"cmd":"state.get"}})");
}

TEST_F(ServerTest, ClientTextNeverReachesTheLog) {
    const std::string marker = "Zq7Pass-marker";
    const std::string broken = R"({"id":1,"cmd":"protect.on","args":{"pass":")" + marker + R"(})";
    const std::string cases[] = {
        body(broken),
        body(broken + std::string(1000000, 'x')),                   // a long broken body makes no long line
        body(R"({"id":1,"cmd":")" + marker + R"(","args":{}})"),      // not on the whitelist
        body(R"({"id":1,"ok":true,"error":{"code":")" + marker + R"("}})"),  // a response, unknown code
        body(R"({"id":")" + marker + R"(","cmd":"state.get"})"),      // an id of the wrong type
    };
    start();
    int n = 0;
    for (const auto& bytes : cases) {
        ++n;
        {
            Client c(path);
            c.send_raw(bytes);
        }
        ASSERT_TRUE(log->wait_for("rpc #" + std::to_string(n) + ": closed")) << n;
    }
    auto lines = log->lines();
    EXPECT_EQ(lines_with(lines, marker), 0u);
    for (const auto& l : lines) EXPECT_LT(l.size(), 400u) << l.substr(0, 100);
    EXPECT_EQ(lines_with(lines, "rpc #1: framing error (json: malformed at byte "), 1u);
}

TEST_F(ServerTest, ManyPeersAnnouncingWholeFramesHoldLittleMemory) {
    constexpr int kPeers = 400;
    start();
    {
        // Warm up: the first connection's thread and buffers.
        Client c(path);
        ASSERT_TRUE(c.call(R"({"id":1,"cmd":"state.get"})"));
    }
    ASSERT_TRUE(log->wait_for("rpc #1: closed"));
    const long before = rss_kib();
    std::vector<std::unique_ptr<Client>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(peers.back()->connected());
        // A whole frame announced, a few bytes of it sent, the rest withheld.
        peers.back()->send_raw(header(kMaxFrameBytes) + R"({"id":1,)");
    }
    // Each one past the cap took the place of the one longest inside its
    // frame; every peer is then closed or read as far as it went.
    ASSERT_TRUE(eventually([&] { return lines_with(log->lines(), ": connected uid ") >= limits.max_connections; }));
    ASSERT_TRUE(eventually(
        [&] { return lines_with(log->lines(), ": inside a frame at the cap of 64 connections; closed for a new one") >= 1; }));
    ASSERT_TRUE(eventually([&] {
        return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->all_taken(); });
    }));
    const long after = rss_kib();
    // Announced: 400 MiB. Held: a first read buffer per served peer.
    EXPECT_LT(after - before, 48 * 1024) << before << " KiB -> " << after << " KiB";

    // Once places are free, the protected user is served again.
    peers.clear();
    ASSERT_TRUE(eventually([&] { return lines_with(log->lines(), ": closed") >= 1 + limits.max_connections; }));
    Client c(path);
    EXPECT_EQ(c.call(R"({"id":9,"cmd":"state.get"})"), R"({"id":9,"ok":true,"result":{"args":{},"cmd":"state.get"}})");
}

TEST_F(ServerTest, SilentRefusedPeersNeverLockTheProtectedUserOut) {
    constexpr int kPeers = 200;
    // With a thread and two descriptors for each silent peer the server would
    // run out of descriptors long before the peers do.
    vorlo::testing::FdLimit fds(kPeers + 120);
    // Long enough that a wait on the refused peers and a slow machine are
    // never confused below.
    limits.refused_read = 6s;
    start();
    policy->refuse = true;
    std::vector<std::unique_ptr<Client>> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(peers.back()->connected()) << i;
    }
    ASSERT_TRUE(log->wait_for("rpc #" + std::to_string(limits.max_refused + 1) +
                              ": 4 refused peers are being answered; more are closed unread"));
    ASSERT_TRUE(eventually([&] { return policy->asked.load() == kPeers; }));
    EXPECT_EQ(lines_with(log->lines(), "TEST_REFUSED"), limits.max_refused);

    policy->refuse = false;
    auto began = Clock::now();
    Client fresh(path);
    EXPECT_EQ(fresh.call(R"({"id":5,"cmd":"state.get"})"), R"({"id":5,"ok":true,"result":{"args":{},"cmd":"state.get"}})");
    EXPECT_LT(Clock::now() - began, 3s);

    // The ones being answered get their refusal once their time is up; the
    // others were closed without a byte.
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i < limits.max_refused) {
            EXPECT_EQ(peers[i]->read_body(), R"({"id":0)" + kRefused) << i;
        }
        EXPECT_TRUE(peers[i]->at_end()) << i;
    }
    EXPECT_EQ(lines_with(log->lines(), "more are closed unread"), 1u);
}

TEST(ServerDescriptors, TheCapsFollowTheDescriptorLimit) {
    struct Case {
        std::size_t limit, others;
        std::size_t connections, subscriptions;
    };
    // The server's own: listener, wake pipe, event pipe, spare, the peer
    // being checked and 4 refused peers.
    ASSERT_EQ(ServerLimits{}.own_descriptors(), 11u);
    const Case cases[] = {
        {10240, 30, 64, 8},  // room to spare: the caps as set
        {256, 40, 64, 8},    // launchd's default still holds them
        {64, 20, 33, 8},
        {40, 20, 9, 4},  // subscriptions stay below half the places
        {16, 20, 2, 1},  // no room at all: the app's two connections
    };
    for (const auto& c : cases) {
        const ServerLimits fitted = ServerLimits{}.fitted(c.limit, c.others);
        EXPECT_EQ(fitted.max_connections, c.connections) << c.limit;
        EXPECT_EQ(fitted.max_subscriptions, c.subscriptions) << c.limit;
        EXPECT_EQ(fitted.max_refused, ServerLimits{}.max_refused) << c.limit;
    }
}

namespace {

struct Stuck {
    int stuck_subscribers;
};

class StuckSubscribers : public ServerTest, public ::testing::WithParamInterface<Stuck> {};

}  // namespace

// One 64 KiB event every 20 ms, emitted under the core lock as the tick
// does, while some subscribers never read. The stall this guards against is
// the full write limit per stuck subscriber and event; the limit is set far
// above what a loaded machine under the sanitizers takes for a healthy
// delivery, so the two are never confused. The stuck ones are dropped when
// their queues overflow, long before the limit.
TEST_P(StuckSubscribers, NeitherEventsNorRequestsWaitForThem) {
    constexpr std::chrono::milliseconds kWriteLimit = 40s;
    hub = std::make_shared<EventHub>(kWriteLimit);
    auto locked = std::make_shared<LockedHandler>(handler);
    auto cfg = config(policy);
    cfg.handler = locked;
    auto s = RpcServer::start(std::move(cfg));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);

    std::vector<std::unique_ptr<Client>> stuck;
    for (int i = 0; i < GetParam().stuck_subscribers; ++i) {
        stuck.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(stuck.back()->call(R"({"id":1,"cmd":"subscribe"})"));
    }
    Client healthy(path), requests(path);
    ASSERT_TRUE(healthy.call(R"({"id":1,"cmd":"subscribe"})"));

    constexpr int kEvents = 120;
    std::vector<Clock::time_point> sent(kEvents), got(kEvents);
    std::atomic<int> emitted{0};
    std::thread reader([&] {
        for (int i = 0; i < kEvents; ++i) {
            auto b = healthy.read_body();
            if (!b) return;
            auto seq = json::parse(*b)["payload"]["seq"].get<int>();
            got[static_cast<std::size_t>(seq)] = Clock::now();
        }
    });
    std::thread tick([&] {
        const std::string pad(64 * 1024, 'x');
        for (int i = 0; i < kEvents; ++i) {
            {
                std::lock_guard<std::mutex> g(locked->lock);
                sent[static_cast<std::size_t>(i)] = Clock::now();
                hub->emit("state.changed", {{"seq", i}, {"pad", pad}});
            }
            emitted = i + 1;
            std::this_thread::sleep_for(20ms);
        }
    });
    Clock::duration worst_request{};
    while (emitted.load() < kEvents) {
        auto t0 = Clock::now();
        ASSERT_TRUE(requests.call(R"({"id":2,"cmd":"state.get"})"));
        worst_request = std::max(worst_request, Clock::now() - t0);
        std::this_thread::sleep_for(10ms);
    }
    tick.join();
    reader.join();

    Clock::duration worst_event{};
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_NE(got[static_cast<std::size_t>(i)], Clock::time_point{}) << "event " << i << " never came";
        worst_event = std::max(worst_event, got[static_cast<std::size_t>(i)] - sent[static_cast<std::size_t>(i)]);
    }
    // Half the write limit: a wait on a stuck subscriber starts after the
    // event's send time was taken and lasts the whole limit, while a loaded
    // machine under the sanitizers has been seen to delay a healthy delivery
    // by 5.6 s.
    using std::chrono::duration_cast, std::chrono::milliseconds;
    constexpr auto kBound = kWriteLimit / 2;
    EXPECT_LT(worst_event, kBound) << duration_cast<milliseconds>(worst_event).count() << " ms";
    EXPECT_LT(worst_request, kBound) << duration_cast<milliseconds>(worst_request).count() << " ms";
    // The stuck ones overflowed their queues and were dropped and closed.
    EXPECT_EQ(hub->size(), 1u);
    for (auto& c : stuck) {
        c->close();
    }
}

INSTANTIATE_TEST_SUITE_P(OneAndThree, StuckSubscribers, ::testing::Values(Stuck{1}, Stuck{3}),
                         [](const auto& p) { return std::to_string(p.param.stuck_subscribers) + "Stuck"; });
