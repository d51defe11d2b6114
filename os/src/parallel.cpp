#include "os/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vorlo::os {

void run_indexed(std::size_t n, std::size_t helpers, std::size_t batch, const std::function<void(std::size_t)>& job) {
    batch = std::max<std::size_t>(batch, 1);
    std::atomic<std::size_t> next{0};
    std::mutex failed_lock;
    std::exception_ptr failed;
    auto take = [&] {
        for (;;) {
            const std::size_t from = next.fetch_add(batch);
            if (from >= n) return;
            const std::size_t to = std::min(n, from + batch);
            try {
                for (std::size_t i = from; i < to; ++i) job(i);
            } catch (...) {
                // Thrown on a helper it would end the process; the caller
                // gets it instead, and no further runs start.
                std::lock_guard<std::mutex> g(failed_lock);
                if (!failed) failed = std::current_exception();
                next.store(n);
                return;
            }
        }
    };
    // No more helpers than runs beyond the calling thread's first.
    helpers = std::min(helpers, (n + batch - 1) / batch - (n > 0 ? 1 : 0));
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) {
        try {
            threads.emplace_back(take);
        } catch (const std::system_error&) {
            break;
        }
    }
    take();
    for (auto& t : threads) t.join();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace vorlo::os
