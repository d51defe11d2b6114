// Indexed jobs over a few threads: each index runs once, on no more threads
// than asked for, and the call returns only after the last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "os/parallel.hpp"

namespace vorlo::os {
namespace {

TEST(RunIndexed, EachIndexRunsOnceOnAtMostTheThreadsAskedFor) {
    struct Case {
        std::size_t n, helpers, batch;
    };
    const Case cases[] = {{0, 3, 8}, {1, 3, 8}, {7, 0, 2}, {100, 3, 1}, {1000, 3, 16}, {5, 3, 0}, {9, 8, 4}};
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> runs(c.n);
        std::mutex lock;
        std::set<std::thread::id> threads;
        run_indexed(c.n, c.helpers, c.batch, [&](std::size_t i) {
            runs[i].fetch_add(1);
            std::lock_guard<std::mutex> g(lock);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(runs[i].load(), 1) << c.n << " index " << i;
        EXPECT_LE(threads.size(), c.helpers + 1) << c.n;
    }
}

// A job that throws on a helper thread would end the whole process there.
TEST(RunIndexed, AJobsExceptionReachesTheCallerAndStopsTheRest) {
    constexpr std::size_t kJobs = 100000;  // seconds of work, were it all run
    for (std::size_t helpers : {0u, 3u}) {
        std::atomic<std::size_t> ran{0};
        EXPECT_THROW(run_indexed(kJobs, helpers, 1,
                                 [&](std::size_t i) {
                                     ran.fetch_add(1);
                                     if (i == 10) throw std::runtime_error("job 10");
                                     std::this_thread::sleep_for(std::chrono::microseconds(100));
                                 }),
                     std::runtime_error);
        EXPECT_GE(ran.load(), 11u);
        EXPECT_LT(ran.load(), kJobs / 10) << "runs went on after the failure";
    }
}

}  // namespace
}  // namespace vorlo::os
