#include "os/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorlo::os {

// Held by the pool and by each of its threads, so a thread still busy when
// the pool goes keeps what it reads.
struct WorkerPool::Shared {
    explicit Shared(std::size_t max) : max_threads(max == 0 ? 1 : max) {}
    const std::size_t max_threads;
    std::mutex lock;
    std::condition_variable ready;  // a job came, or the pool closed
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closed = false;
};

namespace {

void serve(std::shared_ptr<WorkerPool::Shared> s) {
    std::unique_lock<std::mutex> g(s->lock);
    for (;;) {
        ++s->idle;
        s->ready.wait(g, [&] { return s->closed || !s->jobs.empty(); });
        --s->idle;
        if (s->closed) break;
        std::function<void()> job = std::move(s->jobs.front());
        s->jobs.pop_front();
        g.unlock();
        job();
        // What the job holds is let go before the next one comes.
        job = nullptr;
        g.lock();
    }
    --s->threads;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads) : shared_(std::make_shared<Shared>(max_threads)) {}

WorkerPool::~WorkerPool() { close(); }

bool WorkerPool::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> g(shared_->lock);
    if (shared_->closed) return false;
    shared_->jobs.push_back(std::move(job));
    // A waiting thread takes it; a new one only when none waits for a job
    // not yet taken.
    if (shared_->idle >= shared_->jobs.size() || shared_->threads >= shared_->max_threads) {
        shared_->ready.notify_one();
        return true;
    }
    try {
        std::thread(serve, shared_).detach();
        ++shared_->threads;
        return true;
    } catch (const std::system_error&) {
        if (shared_->threads > 0) return true;  // a running thread comes to it
        shared_->jobs.pop_back();
        return false;
    }
}

void WorkerPool::close() {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->closed = true;
    shared_->jobs.clear();
    shared_->ready.notify_all();
}

}  // namespace vorlo::os
