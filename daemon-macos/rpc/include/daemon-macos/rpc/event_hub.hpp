#pragma once
// Pushes events to every subscribed connection without ever waiting for one:
// an event is encoded once and queued for each subscriber, written at once as
// far as each socket takes it, and the rest is sent by the hub's one sender
// thread, which waits on every such socket together.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/frames.hpp"
#include "os/deadline.hpp"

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

namespace rpc {
class SenderWake;
}

// A connection's write side: the replies of its own thread and, once it has
// subscribed, the events the hub queues for it. Each frame is written whole
// before the next begins, so replies and events never interleave: a reply
// waits for an event already on its way and finishes it first. The
// descriptor stays the connection's; the connection stops the writer before
// closing it.
class ConnWriter {
public:
    ConnWriter(int fd, WriteLimits limits);
    ~ConnWriter();  // stop()
    ConnWriter(const ConnWriter&) = delete;
    ConnWriter& operator=(const ConnWriter&) = delete;

    // Writes one reply, whole within the frame time.
    Result<void, FrameError> write(const Response& response);
    // The same for a frame already encoded.
    Result<void, FrameError> write_encoded(std::string_view frame);

    // Queues one encoded event frame. False when the subscriber is to be
    // dropped: its queue is full or an event write failed. Either way the
    // connection is then shut down: a stream that lost an event or holds part
    // of one cannot go on, and its client reconnects.
    bool enqueue(std::shared_ptr<const std::string> frame);

    // What one attempt to send queued events gave.
    enum class Sent {
        All,      // nothing is left to send
        Pending,  // the socket took what it could; the rest waits for room
        Busy,     // a reply is being written; it hands the rest back when done
        Failed,   // dropped (or stopped)
    };
    // Sends queued events as far as the socket takes them now; never waits.
    Sent send_now();
    // Fails the subscriber when the event being written has run out of time.
    void expire(os::Deadline::Clock::time_point now);
    // Whether events wait to be sent, and by when the one on its way must be
    // written.
    bool pending(os::Deadline::Clock::time_point* due) const;
    bool failed() const;
    int fd() const { return fd_; }

    // Once stop() returns no byte is ever written to the descriptor again.
    void stop();

private:
    friend class EventHub;
    void fail_locked();  // queue_lock_ held
    void set_wake(std::shared_ptr<rpc::SenderWake> wake);

    int fd_;
    WriteLimits limits_;
    // Held for a whole reply, and by an event sender for one non-blocking
    // write; the sender only ever tries it.
    std::mutex write_lock_;

    mutable std::mutex queue_lock_;
    std::deque<std::shared_ptr<const std::string>> queue_;  // not begun
    std::size_t queued_bytes_ = 0;
    std::shared_ptr<const std::string> current_;  // the event on its way
    std::size_t sent_ = 0;                         // bytes of it written
    os::Deadline::Clock::time_point due_{};        // when it must be whole
    std::shared_ptr<rpc::SenderWake> wake_;
    bool failed_ = false;
    bool stopping_ = false;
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
    ~EventHub();  // ends the sender thread
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // Queues one event frame for every subscriber, in subscription order, and
    // returns: it never waits for a subscriber's socket, so it may be called
    // under the core lock. A subscriber whose queue is full, or whose writer
    // failed, is dropped. An event too large for a frame is not sent.
    void emit(const std::string& event, const nlohmann::json& payload);

    // Adds the writer as connection `conn`.
    void add(std::shared_ptr<ConnWriter> writer, std::uint64_t conn);
    // Drops connection `conn` and stops its writer: once this returns no
    // event is written to its descriptor.
    void remove(std::uint64_t conn);
    std::size_t size() const;

    // The limits every connection's writer takes, for replies as well.
    const WriteLimits& limits() const { return limits_; }

private:
    void send_loop();
    void start_sender_locked();  // lock_ held

    WriteLimits limits_;
    mutable std::mutex lock_;
    std::vector<Subscriber> subscribers_;
    std::shared_ptr<rpc::SenderWake> wake_;
    std::atomic<bool> ending_{false};
    bool sender_failed_ = false;
    std::thread sender_;
};

}  // namespace vorlo
