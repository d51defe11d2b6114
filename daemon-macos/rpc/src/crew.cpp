#include "crew.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "os/thread_name.hpp"

namespace vorlo::rpc {

namespace {

struct Job {
    std::string name;
    std::function<void()> body;
};

}  // namespace

struct Crew::Shared {
    explicit Shared(std::size_t k) : keep(k) {}
    const std::size_t keep;
    std::mutex lock;
    std::condition_variable wake;
    std::size_t waiting = 0;
    // Handed to the waiting threads, never more than are waiting.
    std::deque<Job> jobs;
    bool closed = false;
};

namespace {

void work(std::shared_ptr<Crew::Shared> s, Job job) {
    for (;;) {
        os::name_thread(job.name);
        job.body();
        // What the job holds (its connection, the server's configuration) is
        // let go before the wait, not when the next job comes.
        job = Job{};
        std::unique_lock<std::mutex> g(s->lock);
        if (s->closed || s->waiting >= s->keep) return;
        ++s->waiting;
        s->wake.wait(g, [&] { return s->closed || !s->jobs.empty(); });
        --s->waiting;
        if (s->jobs.empty()) return;
        job = std::move(s->jobs.front());
        s->jobs.pop_front();
    }
}

}  // namespace

Crew::Crew(std::size_t keep) : shared_(std::make_shared<Shared>(keep)) {}

Crew::~Crew() { close(); }

void Crew::start(std::string name, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        if (!shared_->closed && shared_->waiting > shared_->jobs.size()) {
            shared_->jobs.push_back(Job{std::move(name), std::move(job)});
            shared_->wake.notify_one();
            return;
        }
    }
    std::thread(work, shared_, Job{std::move(name), std::move(job)}).detach();
}

void Crew::close() {
    std::lock_guard<std::mutex> g(shared_->lock);
    shared_->closed = true;
    shared_->wake.notify_all();
}

}  // namespace vorlo::rpc
