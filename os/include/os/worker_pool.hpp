#pragma once
// A small bounded set of threads serving jobs in the order they came. At most
// `max_threads` run at once; a job that finds them all busy waits in line
// instead of starting a thread of its own, so a burst of jobs cannot make a
// thread each. Threads start when jobs need them and stay, waiting, for the
// next one.
#include <cstddef>
#include <functional>
#include <memory>

namespace vorlo::os {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads);
    // close()
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the job. False when the pool is closed, or when no thread is
    // there to run it and none can be started (the job is then dropped, so
    // the caller can answer for it).
    bool submit(std::function<void()> job);

    // No job starts any more; queued ones are dropped. Never waits: the
    // threads are not joined, and one busy with a job ends once it is done.
    void close();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vorlo::os
