// The bounded pool: every job runs, never more at once than the bound, and
// a thread made for one job serves the next.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "os/thread.hpp"
#include "os/worker_pool.hpp"

namespace vorlo::os {
namespace {

// Jobs that hold until released, counting how many run at once.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int done = 0;
    bool open = false;
    std::set<std::thread::id> threads;

    // Waiting on the condition gives up the lock, so further jobs can enter and be counted while
    // this one is held. Once open is set it stays set, and later jobs pass straight through.
    void job() {
        std::unique_lock<std::mutex> g(lock);
        ++running;
        most = std::max(most, running);
        threads.insert(std::this_thread::get_id());
        changed.notify_all();
        changed.wait(g, [&] { return open; });
        --running;
        ++done;
        changed.notify_all();
    }
    void wait_running(int n) {
        std::unique_lock<std::mutex> g(lock);
        // The exact count is dependable because no job leaves before the gate opens.
        changed.wait(g, [&] { return running == n; });
    }
    void release_and_wait_done(int n) {
        std::unique_lock<std::mutex> g(lock);
        open = true;
        changed.notify_all();
        changed.wait(g, [&] { return done == n; });
    }
};

TEST(WorkerPool, RunsEveryJobWithinItsBound) {
    struct Case {
        std::size_t bound;
        int jobs;
    };
    for (const auto& c : {Case{1, 3}, Case{2, 6}, Case{4, 2}}) {
        SCOPED_TRACE(c.bound);
        Gate gate;
        // Declared after the gate, the pool is destroyed first, so the gate outlives it.
        WorkerPool pool(c.bound);
        for (int i = 0; i < c.jobs; ++i) ASSERT_TRUE(pool.submit([&gate] { gate.job(); }));
        // A bound of 2 with 6 jobs gives 2 at once; a bound of 4 with 2 jobs also gives 2, since
        // there is no more work to run.
        const int at_once = std::min<int>(static_cast<int>(c.bound), c.jobs);
        gate.wait_running(at_once);
        gate.release_and_wait_done(c.jobs);
        EXPECT_EQ(gate.most, at_once);
        EXPECT_LE(gate.threads.size(), c.bound);
    }
}

TEST(WorkerPool, AClosedPoolTakesNoJob) {
    WorkerPool pool(2);
    pool.close();
    EXPECT_FALSE(pool.submit([] {}));
}

TEST(RunWithStack, RunsTheBodyOnAThreadOfItsOwn) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // The result is captured by reference and read on the next line, so the call must not return
    // before the body has finished.
    ASSERT_TRUE(run_with_stack(8u << 20, [&] { ran_on = std::this_thread::get_id(); }));
    EXPECT_NE(ran_on, caller);
    // A default id stands for no thread, so this fails if the body never ran.
    EXPECT_NE(ran_on, std::thread::id());
}

}  // namespace
}  // namespace vorlo::os
