#pragma once
// The accepted connections being served, against their cap. At the cap a
// new peer takes the place of another, so connections that sit idle, trickle
// a frame or never read their replies can never shut the protected user out.
//
// Places are shared out per process: the place is taken from the process
// that holds the most (the newcomer counted among its own), whatever its
// connections are doing, so a process that floods the server only ever
// closes its own. Of that process's connections, first one that waits on
// its peer (for its next frame, inside a frame, or writing a reply the peer
// does not read), the one waiting longest; then the oldest of those that
// have sent nothing yet; then one whose next frame is already waiting; then
// one running a request (its place comes free once the request is done, or
// at once when it is still waiting for the core); its subscribed
// connections last.
//
// Any process of the user can send what the app sends, so the app is known
// by its executable, as the system tells it. It keeps one connection (the
// one it used last) and one subscription (its newest) whatever others hold:
// those are neither counted nor taken. Its other connections, if any, are shared out like everyone's; a
// newcomer of the app takes over the kept role from them, so a connection
// it has replaced goes before another process's.
//
// A connection holds its place until its descriptor is closed, so the cap
// bounds the descriptors connections hold, not only the connections being
// served. The descriptor is closed and the place given back in one step:
// a descriptor freed while its place still looked taken would let the
// accept thread take it for a newcomer that then finds no room to make.
//
// Subscriptions have a cap of their own, well below the connection cap, so
// requests always find a place. One more subscription closes the newest of
// the process that holds the most, by the same reasoning; the app's kept
// subscription is not among them.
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
        Running,  // a whole request read: being run
        Writing,  // its reply being written, for as long as the peer takes to read it
    };

    // Whose a connection is.
    struct Peer {
        std::uint32_t pid = 0;
        bool app = false;  // its executable is the app's
    };

    // `room_wait`: how long admit() waits for an evicted connection's
    // descriptor to close.
    ConnTable(std::size_t cap, std::size_t subscription_cap,
              std::chrono::milliseconds room_wait = std::chrono::milliseconds(3000))
        : cap_(cap), subscription_cap_(subscription_cap), room_wait_(room_wait) {}

    struct Evicted {
        std::uint64_t n = 0;
        Stage stage = Stage::Fresh;
        bool subscribed = false;
    };
    struct Admission {
        bool admitted = false;
        std::optional<Evicted> evicted;  // shut down to make room
        bool first_refusal = false;      // the first refusal since a place was last free
    };
    // Adds connection `n` on `fd` of `peer`, fresh from `now`, making room
    // when needed: at the cap one connection is shut down (its thread then
    // ends) unless one is closing already, and `n` waits until a place is
    // free, up to the room wait. `short_of_descriptors`: the process ran out
    // of descriptors to accept `n` (it took the spare), so one connection is
    // shut down whatever the count, unless one is closing already.
    Admission admit(std::uint64_t n, int fd, Peer peer, Clock::time_point now, bool short_of_descriptors = false);

    // The connection's stage from `now` (Idle after Writing: from when the
    // reply began). False when it has lost its place.
    bool set_stage(std::uint64_t n, Stage stage, Clock::time_point now);
    // Whether it still has its place (it has not been shut down for another).
    bool placed(std::uint64_t n);
    // At the subscription cap one subscription is shut down and loses its
    // place for this one, as the header says: its number is returned.
    std::optional<std::uint64_t> set_subscribed(std::uint64_t n);
    // Closes the connection's descriptor and frees its place, both under
    // the table's lock.
    void release(std::uint64_t n, os::Fd& fd);

    std::size_t cap() const { return cap_; }
    std::size_t subscription_cap() const { return subscription_cap_; }

private:
    struct Entry {
        int fd = -1;
        Peer peer;
        Stage stage = Stage::Fresh;
        bool subscribed = false;
        bool closing = false;  // shut down for another
        Clock::time_point since{};
        std::uint64_t subscribed_as = 0;  // order of subscription, from 1
    };
    using Entries = std::map<std::uint64_t, Entry>;

    // The app's kept subscription, or its kept connection (not subscribed),
    // or end(). None when the newcomer takes that role.
    Entries::iterator kept(bool subscription, bool newcomer_takes_it);
    // Per process, how many entries `counted` takes, the newcomer of
    // process `newcomer` counted among its own.
    template <class Counted>
    std::map<std::uint32_t, std::size_t> shares(Counted counted, std::uint32_t newcomer);
    // The connection to shut down for room for `newcomer`, or end().
    Entries::iterator room_victim(const Peer& newcomer);
    // Whether a connection already shut down is about to give its place back.
    bool closing_soon() const;
    void shut(Entries::iterator it);

    const std::size_t cap_;
    const std::size_t subscription_cap_;
    const std::chrono::milliseconds room_wait_;
    std::uint64_t next_subscription_ = 1;
    std::mutex lock_;
    std::condition_variable freed_;
    Entries entries_;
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
        if (table_) table_->release(n_, fd_);
        fd_.reset();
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
