#pragma once
// The threads that serve the socket server's connections. A thread whose
// connection has ended waits for the next one instead of ending: on a busy
// machine a new thread can wait milliseconds for its first turn, while a
// waiting one is woken at once.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vorlo::rpc {

class Crew {
public:
    // At most `keep` threads wait for work; one more ends when its job does.
    explicit Crew(std::size_t keep);
    ~Crew();  // close()
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // Runs `job` (a callable that may be move-only) on a waiting thread,
    // else on a new one, named `name` while it runs. Throws std::system_error
    // when no thread can be started.
    template <class Job>
    void run(std::string name, Job job) {
        auto held = std::make_shared<Job>(std::move(job));
        start(std::move(name), [held] { (*held)(); });
    }
    // Waiting threads end, and busy ones once their job is done.
    void close();

    struct Shared;

private:
    void start(std::string name, std::function<void()> job);

    std::shared_ptr<Shared> shared_;
};

}  // namespace vorlo::rpc
