// Whose place goes at the connection and subscription caps, on an injected
// clock: each connection's stage and its time in it are set by the test.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "../src/conn_table.hpp"  // the server's own table, for the tests only

using namespace vorlo;
using rpc::ConnTable;
using Stage = ConnTable::Stage;
using namespace std::chrono_literals;

namespace {

const ConnTable::Clock::time_point t0 = ConnTable::Clock::time_point{} + 1h;

struct Held {
    std::uint32_t pid;
    bool app = false;
    Stage stage = Stage::Idle;
    int since_s = 0;  // in that stage since t0 plus this
    bool subscribed = false;
};

// A table holding `held` as connections 1, 2, ... on real sockets, whose
// far ends the test keeps.
class Table {
public:
    Table(const std::vector<Held>& held, std::size_t cap, std::size_t subscription_cap)
        : table_(cap, subscription_cap, 0ms) {
        std::uint64_t n = 0;
        for (const Held& h : held) {
            int sv[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            near_.emplace_back(sv[0]);
            far_.emplace_back(sv[1]);
            ++n;
            EXPECT_TRUE(table_.admit(n, sv[0], {.pid = h.pid, .app = h.app}, t0).admitted) << n;
            if (h.subscribed) {
                EXPECT_EQ(table_.set_subscribed(n), std::nullopt) << n;
            }
            EXPECT_TRUE(table_.set_stage(n, h.stage, t0 + std::chrono::seconds(h.since_s))) << n;
        }
    }
    ConnTable& operator*() { return table_; }
    ConnTable* operator->() { return &table_; }
    // Whether connection `n` was shut down: its far end reads the end.
    bool shut(std::uint64_t n) {
        char c;
        return ::recv(far_[n - 1].get(), &c, 1, MSG_DONTWAIT) == 0;
    }
    int newcomer_fd() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        near_.emplace_back(sv[0]);
        far_.emplace_back(sv[1]);
        return sv[0];
    }

private:
    ConnTable table_;
    std::vector<os::Fd> near_, far_;
};

}  // namespace

TEST(ConnTable, AtTheCapTheProcessHoldingTheMostGivesAPlaceWhateverItsStage) {
    struct Case {
        const char* what;
        std::vector<Held> held;
        ConnTable::Peer newcomer;
        std::optional<std::uint64_t> victim;  // none: the newcomer is refused
    };
    const Case cases[] = {
        {"replies never read are its own process's",
         {{10, false, Stage::Idle, 1}, {20, false, Stage::Writing, 5}, {20, false, Stage::Writing, 6}},
         {.pid = 30},
         2},
        {"so are requests being run",
         {{10, false, Stage::Idle, 1}, {20, false, Stage::Running, 2}, {20, false, Stage::Running, 3}},
         {.pid = 30},
         2},
        {"the newcomer counts among its own",
         {{10, false, Stage::Idle, 1}, {10, false, Stage::Idle, 2}, {20, false, Stage::Idle, 3}, {20, false, Stage::Idle, 4}},
         {.pid = 20},
         3},
        {"waiting on its peer, longest first, before never served",
         {{20, false, Stage::Fresh, 1}, {20, false, Stage::Running, 2}, {20, false, Stage::Reading, 3},
          {20, false, Stage::Idle, 4}},
         {.pid = 20},
         3},
        {"never served before running a request",
         {{20, false, Stage::Running, 1}, {20, false, Stage::Fresh, 2}},
         {.pid = 20},
         2},
        {"its subscribed ones last",
         {{20, false, Stage::Idle, 1, true}, {20, false, Stage::Running, 2}},
         {.pid = 20},
         2},
        {"the app's one connection and subscription are not counted nor taken",
         {{10, true, Stage::Idle, 1}, {10, true, Stage::Idle, 1, true}, {21, false, Stage::Idle, 2},
          {22, false, Stage::Idle, 3}},
         {.pid = 24},
         3},
        {"the app keeps the connection it served last; its others are shared out",
         {{10, true, Stage::Idle, 1}, {10, true, Stage::Idle, 5}, {20, false, Stage::Idle, 2}},
         {.pid = 30},
         1},
        {"a connection the app has not used yet is kept only when it has no other",
         {{10, true, Stage::Fresh, 9}, {10, true, Stage::Idle, 1}, {20, false, Stage::Running, 2}},
         {.pid = 30},
         1},
        {"a newcomer of the app takes the kept place from the app's others",
         {{10, true, Stage::Idle, 1}, {10, true, Stage::Idle, 2}, {20, false, Stage::Idle, 3}},
         {.pid = 10, .app = true},
         1},
        {"nothing but the app's: refused",
         {{10, true, Stage::Idle, 1}, {10, true, Stage::Idle, 1, true}},
         {.pid = 20},
         std::nullopt},
    };
    for (const auto& c : cases) {
        Table table(c.held, c.held.size(), c.held.size());
        const int fd = table.newcomer_fd();
        auto got = table->admit(100, fd, c.newcomer, t0 + 10s);
        // No time to wait for the place: the victim is only shut down.
        EXPECT_FALSE(got.admitted) << c.what;
        ASSERT_EQ(got.evicted.has_value(), c.victim.has_value()) << c.what;
        if (!c.victim) {
            EXPECT_TRUE(got.first_refusal) << c.what;
            continue;
        }
        EXPECT_EQ(got.evicted->n, *c.victim) << c.what;
        EXPECT_TRUE(table.shut(*c.victim)) << c.what;
        // It keeps its place until its descriptor is closed; none other is
        // shut down for the next newcomer meanwhile.
        EXPECT_FALSE(table->set_stage(*c.victim, Stage::Idle, t0 + 11s)) << c.what;
        EXPECT_EQ(table->admit(101, fd, c.newcomer, t0 + 11s).evicted.has_value(),
                  got.evicted->stage == Stage::Running && !got.evicted->subscribed)
            << c.what;
    }
}

TEST(ConnTable, AtTheSubscriptionCapTheNewestOfTheProcessHoldingTheMostGoes) {
    struct Case {
        const char* what;
        std::vector<Held> held;  // subscribed in this order
        std::size_t cap;
        ConnTable::Peer newcomer;
        std::optional<std::uint64_t> victim;  // none: the cap gives way
    };
    const Case cases[] = {
        {"the newest of the process holding the most",
         {{20, false, Stage::Idle, 0, true}, {20, false, Stage::Idle, 0, true}, {10, false, Stage::Idle, 0, true}},
         3,
         {.pid = 30},
         2},
        {"the newcomer counts among its own",
         {{10, false, Stage::Idle, 0, true}, {20, false, Stage::Idle, 0, true}, {10, false, Stage::Idle, 0, true}},
         3,
         {.pid = 20},
         3},
        {"never the app's one, though the newest",
         {{21, false, Stage::Idle, 0, true}, {22, false, Stage::Idle, 0, true}, {10, true, Stage::Idle, 0, true}},
         3,
         {.pid = 23},
         2},
        {"the app's other subscriptions are shared out",
         {{10, true, Stage::Idle, 0, true}, {10, true, Stage::Idle, 0, true}},
         2,
         {.pid = 21},
         1},
        {"a newcomer of the app is its kept one: the one it replaces goes",
         {{10, true, Stage::Idle, 0, true}, {20, false, Stage::Idle, 0, true}},
         2,
         {.pid = 10, .app = true},
         1},
        {"the app's one alone: the cap gives way to the newcomer",
         {{10, true, Stage::Idle, 0, true}},
         1,
         {.pid = 20},
         std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Held> held = c.held;
        held.push_back({c.newcomer.pid, c.newcomer.app, Stage::Running, 1});
        Table table(held, held.size(), c.cap);
        const std::uint64_t newcomer = held.size();
        EXPECT_EQ(table->set_subscribed(newcomer), c.victim) << c.what;
        if (c.victim) {
            EXPECT_TRUE(table.shut(*c.victim)) << c.what;
        }
    }
}

// Served, a connection waits on its peer from its reply's first byte: one
// that wrote first has waited longer, whichever thread noted the reply's end
// first.
TEST(ConnTable, AServedConnectionWaitsFromItsReply) {
    Table table({{20, false, Stage::Writing, 5}, {20, false, Stage::Writing, 6}}, 2, 2);
    ASSERT_TRUE(table->set_stage(2, Stage::Idle, t0 + 7s));
    ASSERT_TRUE(table->set_stage(1, Stage::Idle, t0 + 8s));
    auto got = table->admit(3, table.newcomer_fd(), {.pid = 20}, t0 + 9s);
    ASSERT_TRUE(got.evicted);
    EXPECT_EQ(got.evicted->n, 1u);
}

// The descriptor is closed and the place freed in one step: a descriptor
// freed while its place still looked taken would go to a newcomer that then
// finds no room to make.
TEST(ConnTable, APlaceIsFreeOnceItsDescriptorIsClosed) {
    int sv[2], nv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, nv), 0);
    os::Fd held(sv[0]), held_far(sv[1]), newcomer(nv[0]), newcomer_far(nv[1]);
    ConnTable table(1, 1, 0ms);
    ASSERT_TRUE(table.admit(1, held.get(), {.pid = 20}, t0).admitted);
    ASSERT_TRUE(table.admit(2, newcomer.get(), {.pid = 20}, t0 + 1s).evicted);
    const int raw = held.get();
    table.release(1, held);
    EXPECT_FALSE(held.valid());
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    auto next = table.admit(3, newcomer.get(), {.pid = 20}, t0 + 2s);
    EXPECT_TRUE(next.admitted);
    EXPECT_FALSE(next.evicted);
}
