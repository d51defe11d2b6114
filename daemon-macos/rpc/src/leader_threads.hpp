#pragma once
// The threads of the socket server, taking turns: one leads, waiting for the
// next connection; the one that accepts a connection hands the lead on and
// serves that connection itself, so a new client is answered by the thread
// that woke for it. A thread whose connection has ended waits to lead again
// rather than ending: on a busy machine a new thread can wait milliseconds
// for its first turn, while a waiting one is woken at once.
#include <cstddef>
#include <functional>
#include <memory>

namespace vorlo::rpc {

// What one turn of leading gave.
struct Lead {
    bool closed = false;         // the server is stopping: lead no more
    std::function<void()> job;   // a connection to serve; empty: lead again
};

class LeaderThreads {
public:
    // `lead` waits for and takes one connection; it runs on one thread at a
    // time. At most `keep` threads wait to lead; one more ends.
    LeaderThreads(std::size_t keep, std::function<Lead()> lead);
    ~LeaderThreads();  // close()
    LeaderThreads(const LeaderThreads&) = delete;
    LeaderThreads& operator=(const LeaderThreads&) = delete;

    // Starts the first leader. False when no thread can be started.
    bool start();
    // No thread leads again; returns once none is inside `lead` (the caller
    // has made it return). Threads busy with a job end when it is done.
    void close();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vorlo::rpc
