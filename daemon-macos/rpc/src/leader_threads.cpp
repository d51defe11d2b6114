#include "leader_threads.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorlo::rpc {

struct LeaderThreads::Shared {
    Shared(std::size_t k, std::function<Lead()> l) : keep(k), lead(std::move(l)) {}
    const std::size_t keep;
    const std::function<Lead()> lead;
    std::mutex lock;
    std::condition_variable turn;     // the lead is free, or the threads closed
    std::condition_variable stepped;  // the leader has left its turn
    bool leading = false;
    std::size_t waiting = 0;
    bool closed = false;
};

namespace {

bool spawn(const std::shared_ptr<LeaderThreads::Shared>& s);

void work(std::shared_ptr<LeaderThreads::Shared> s) {
    bool leads = false;  // this thread kept the lead from its last turn
    for (;;) {
        if (!leads) {
            std::unique_lock<std::mutex> g(s->lock);
            if (s->leading) {
                if (s->closed || s->waiting >= s->keep) return;
                ++s->waiting;
                s->turn.wait(g, [&] { return s->closed || !s->leading; });
                --s->waiting;
            }
            if (s->closed) return;
            s->leading = true;
        }
        Lead got = s->lead();
        bool follower = false;
        bool end = false;
        {
            std::lock_guard<std::mutex> g(s->lock);
            end = got.closed || s->closed;
            // A turn that gave no connection keeps the lead: handing it
            // over would wake a follower for nothing.
            leads = !end && !got.job;
            if (leads) continue;
            s->leading = false;
            follower = s->waiting > 0;
        }
        // Woken once the lock is free: a follower woken inside it would wait
        // for the lock at once, a second wake-up per connection. One follower
        // takes the lead; waking them all would cost every waiting thread a
        // turn on the processor.
        s->turn.notify_one();
        s->stepped.notify_all();
        if (end) return;
        // Someone must lead while this thread serves. Without a thread to
        // spare the connection is let go (closed) and this one leads on.
        if (!follower && !spawn(s)) continue;
        got.job();
        // What the job holds (its connection, the configuration) is let go
        // before the next turn, not when the next job comes.
        got.job = nullptr;
    }
}

bool spawn(const std::shared_ptr<LeaderThreads::Shared>& s) {
    try {
        std::thread(work, s).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

LeaderThreads::LeaderThreads(std::size_t keep, std::function<Lead()> lead) : shared_(std::make_shared<Shared>(keep, std::move(lead))) {}

LeaderThreads::~LeaderThreads() { close(); }

bool LeaderThreads::start() { return spawn(shared_); }

void LeaderThreads::close() {
    std::unique_lock<std::mutex> g(shared_->lock);
    shared_->closed = true;
    shared_->turn.notify_all();
    shared_->stepped.wait(g, [&] { return !shared_->leading; });
}

}  // namespace vorlo::rpc
