#pragma once
// The accepted connections being served, against their cap. At the cap a
// new peer takes the place of another, so connections that only sit idle or
// trickle a frame can never shut the protected user out. The place is taken
// from the process that holds the most (the newcomer counted among its own):
// any process of the user can send what the app sends, but a process that
// floods the server only ever closes its own connections, while the app
// holds one or two. Of that process's, first the one that has waited
// longest for its next frame or been longest inside one (a frame is bounded
// by the frame deadline, so one started long ago is a peer holding a place,
// not a request on its way), then the oldest of those that have sent
// nothing yet (the app connects and then sends at once). A connection
// running a request, and a subscribed one (the app's event stream), keep
// theirs. A connection holds its place until its descriptor is closed, so
// the cap bounds the descriptors connections hold, not only the connections
// being served.
//
// Subscriptions have a cap of their own, well below the connection cap, so
// requests always find a place. One more subscription closes the newest of
// the process that holds the most, by the same reasoning: the app's one
// subscription, made when it started, is the last to go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "os/fd.hpp"

namespace vorlo::rpc {

class ConnTable {
public:
    using Clock = std::chrono::steady_clock;

    // Where a connection's thread is with it.
    enum class Stage {
        Fresh,    // accepted, nothing read yet
        Idle,     // served, waiting for its next frame
        Reading,  // inside a frame
        Busy,     // a whole request read: being run and answered
    };

    // `room_wait`: how long admit() waits for an evicted connection's
    // descriptor to close.
    ConnTable(std::size_t cap, std::size_t subscription_cap,
              std::chrono::milliseconds room_wait = std::chrono::milliseconds(3000))
        : cap_(cap), subscription_cap_(subscription_cap), room_wait_(room_wait) {}

    struct Evicted {
        std::uint64_t n = 0;
        bool inside_frame = false;
    };
    struct Admission {
        bool admitted = false;
        std::optional<Evicted> evicted;  // shut down to make room
        bool first_refusal = false;      // the first refusal since a place was last free
    };
    // Adds connection `n` on `fd` of process `pid`, fresh from `now`, making
    // room when needed: at the cap one connection is shut down (its thread
    // then ends) unless one is closing already, and `n` waits until a place
    // is free, up to the room wait. The table never touches a descriptor
    // after leave(). `short_of_descriptors`: the process ran out of
    // descriptors to accept `n` (it took the spare), so one connection is
    // shut down whatever the count, unless one is closing already.
    Admission admit(std::uint64_t n, int fd, std::uint32_t pid, Clock::time_point now,
                    bool short_of_descriptors = false);

    // The connection's stage from `now`. False when it has lost its place.
    bool set_stage(std::uint64_t n, Stage stage, Clock::time_point now);
    // Subscribed connections are never taken for room by admit(). At the
    // subscription cap one subscription is shut down and loses its place
    // for this one, as the header says: its number is returned.
    std::optional<std::uint64_t> set_subscribed(std::uint64_t n);
    // Its descriptor is about to close: never touched again, still counted.
    void leave(std::uint64_t n);
    // Its descriptor is closed: the place is free.
    void release(std::uint64_t n);

    std::size_t cap() const { return cap_; }
    std::size_t subscription_cap() const { return subscription_cap_; }

private:
    struct Entry {
        int fd = -1;
        std::uint32_t pid = 0;
        Stage stage = Stage::Fresh;
        bool subscribed = false;
        bool closing = false;  // shut down or leaving: no longer touched
        Clock::time_point since{};
        std::uint64_t subscribed_as = 0;  // order of subscription, from 1
    };

    // The connection to shut down for room for a newcomer of process
    // `newcomer_pid`, or end().
    std::map<std::uint64_t, Entry>::iterator room_victim(std::uint32_t newcomer_pid);
    // Whether a connection already shut down is about to give its place back.
    bool closing_soon() const;

    const std::size_t cap_;
    const std::size_t subscription_cap_;
    const std::chrono::milliseconds room_wait_;
    std::size_t subscriptions_ = 0;
    std::uint64_t next_subscription_ = 1;
    std::mutex lock_;
    std::condition_variable freed_;
    std::map<std::uint64_t, Entry> entries_;
    bool full_ = false;
};

// A connection's place and its descriptor: the place is given back only
// once the descriptor is closed.
class Place {
public:
    Place(std::shared_ptr<ConnTable> table, std::uint64_t n, os::Fd fd)
        : table_(std::move(table)), n_(n), fd_(std::move(fd)) {}
    Place(Place&& other) noexcept = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() { close(); }
    // Closes the descriptor and gives the place back.
    void close() {
        if (table_) table_->leave(n_);
        fd_.reset();
        if (table_) table_->release(n_);
        table_.reset();
    }
    ConnTable* table() const { return table_.get(); }
    std::uint64_t n() const { return n_; }
    int fd() const { return fd_.get(); }

private:
    std::shared_ptr<ConnTable> table_;
    std::uint64_t n_;
    os::Fd fd_;
};

}  // namespace vorlo::rpc
