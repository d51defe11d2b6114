#pragma once
// Pushes events to every subscribed connection without ever waiting for one:
// an event is encoded once and queued for each subscriber, and each
// subscribed connection's own writer thread sends its queue.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/frames.hpp"

namespace vorlo {

struct WriteLimits {
    // A frame not written whole in this time fails: its reader has stopped
    // reading, and must not hold a writer for ever.
    std::chrono::milliseconds frame_time{5000};
    // Events waiting for one subscriber; one more and the subscriber is
    // dropped. An event is stored once however many queues hold it.
    std::size_t queued_frames = 64;
    std::size_t queued_bytes = 4u << 20;  // four frames of the largest size
};

// A connection's write side: the replies of its own thread and, once it has
// subscribed, the events its writer thread takes from the queue. Each frame is
// written whole under one lock, so replies and events never interleave. The
// descriptor stays the connection's; the connection stops the writer before
// closing it.
class ConnWriter {
public:
    ConnWriter(int fd, WriteLimits limits);
    ~ConnWriter();  // stops the writer thread
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;

    // Writes one reply, whole within the frame time.
    Result<void, FrameError> write(const Response& response);

    // Starts the writer thread that sends queued events; once only.
    void start_events(const std::string& thread_name);
    // Queues one encoded event frame. False when the subscriber is to be
    // dropped: its queue is full or an event write failed. Either way the
    // connection is then shut down: a stream that lost an event or holds part
    // of one cannot go on, and its client reconnects.
    bool enqueue(std::shared_ptr<const std::string> frame);
    // Ends the writer thread (an event being written finishes or times out).
    void stop();

private:
    void run();
    void fail_locked();  // queue_lock_ held

    int fd_;
    WriteLimits limits_;
    std::mutex write_lock_;  // held for each whole frame

    std::mutex queue_lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

struct Subscriber {
    std::shared_ptr<ConnWriter> writer;
    std::uint64_t conn;
};

class EventHub {
public:
    static constexpr std::chrono::milliseconds kDefaultWriteTimeout{5000};

    explicit EventHub(WriteLimits limits = {});
    explicit EventHub(std::chrono::milliseconds frame_time) : EventHub(WriteLimits{.frame_time = frame_time}) {}

    // Queues one event frame for every subscriber, in subscription order, and
    // returns: it never waits for a subscriber's socket, so it may be called
    // under the core lock. A subscriber whose queue is full, or whose writer
    // failed, is dropped. An event too large for a frame is not sent.
    void emit(const std::string& event, const nlohmann::json& payload);

    // Starts the writer's event thread and adds it as connection `conn`.
    void add(std::shared_ptr<ConnWriter> writer, std::uint64_t conn);
    void remove(std::uint64_t conn);
    std::size_t size() const;

    // The limits every connection's writer takes, for replies as well.
    const WriteLimits& limits() const { return limits_; }

private:
    WriteLimits limits_;
    mutable std::mutex lock_;
    std::vector<Subscriber> subscribers_;
};

}  // namespace vorlo
