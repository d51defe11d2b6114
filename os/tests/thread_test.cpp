// Threads that are asked to stop and joined by their owner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "os/thread.hpp"
#include "testing/eventually.hpp"

namespace vorlo::os {
namespace {

using namespace std::chrono_literals;

TEST(StoppableThread, GoingWakesTheBodysWaitAndJoinsIt) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> waiting{false};
    {
        auto t = StoppableThread::start([&waiting, ended](const StopSignal& stop) {
            waiting = true;
            // A day's sleep, ended by the stop.
            if (stop.wait_for(24h)) ended->store(true);
        });
        ASSERT_TRUE(t) << t.error().display();
        EXPECT_TRUE(t->running());
        ASSERT_TRUE(testing::eventually([&] { return waiting.load(); }));
    }  // the owner goes here, and with it the thread
    EXPECT_TRUE(ended->load());
}

TEST(StoppableThread, AnOwnerLetGoOnTheThreadItselfOnlyAsksItToStop) {
    // The last share of the owner is dropped by the thread's body, as a
    // worker holding its backend for one pass may be the last to let go.
    struct Owner {
        StoppableThread thread;
    };
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    std::shared_ptr<Owner> held = owner;  // the thread's share
    std::atomic<bool> go{false}, seen_stop{false};
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = StoppableThread::start([&held, &go, &seen_stop, done](const StopSignal& stop) {
        while (!go) std::this_thread::sleep_for(1ms);
        held.reset();  // the owner's destructor runs here, on this thread
        seen_stop = stop.requested();
        done->store(true);
    });
    ASSERT_TRUE(t);
    owner->thread = std::move(*t);
    owner.reset();
    go = true;
    EXPECT_TRUE(testing::eventually([&] { return done->load(); }));
    EXPECT_TRUE(seen_stop);
    EXPECT_TRUE(weak.expired());
}

TEST(StopSignal, AWaitWithoutARequestLastsItsTime) {
    StopSignal s;
    EXPECT_FALSE(s.wait_for(10ms));
    s.request();
    EXPECT_TRUE(s.requested());
    EXPECT_TRUE(s.wait_for(24h));
    EXPECT_TRUE(s.flag().load());
}

}  // namespace
}  // namespace vorlo::os
