#include "conn_table.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <tuple>

namespace vorlo::rpc {

namespace {

// Bytes already waiting: the connection's thread is about to read a frame.
bool has_input(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

ConnTable::Entries::iterator ConnTable::kept(bool subscription, bool newcomer_takes_it) {
    auto best = entries_.end();
    if (newcomer_takes_it) return best;
    // The subscription made last; the connection served last (one the app
    // has just opened and not used yet only when it has no other), since
    // the app replaces a connection it lost.
    auto later = [subscription](const Entry& a, const Entry& b) {
        if (subscription) return a.subscribed_as > b.subscribed_as;
        return std::make_tuple(a.stage != Stage::Fresh, a.since) >= std::make_tuple(b.stage != Stage::Fresh, b.since);
    };
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (!e.peer.app || e.closing || e.subscribed != subscription) continue;
        if (best == entries_.end() || later(e, best->second)) best = it;
    }
    return best;
}

template <class Counted>
std::map<std::uint32_t, std::size_t> ConnTable::shares(Counted counted, std::uint32_t newcomer) {
    std::map<std::uint32_t, std::size_t> held{{newcomer, 1}};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (counted(it)) ++held[it->second.peer.pid];
    }
    return held;
}

ConnTable::Entries::iterator ConnTable::room_victim(const Peer& newcomer) {
    const auto keep = kept(false, newcomer.app);
    const auto keep_subscription = kept(true, false);
    auto candidate = [&](Entries::iterator it) {
        return !it->second.closing && it != keep && it != keep_subscription;
    };
    auto held = shares(candidate, newcomer.pid);
    std::size_t most = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (candidate(it)) most = std::max(most, held[it->second.peer.pid]);
    }
    // Lower first: waiting on its peer, never served, about to read, running
    // a request, subscribed; then the longest in that stage.
    auto order = [](const Entry& e) {
        if (e.subscribed) return 4;
        switch (e.stage) {
            case Stage::Reading:
            case Stage::Writing: return 0;
            case Stage::Idle: return has_input(e.fd) ? 2 : 0;
            case Stage::Fresh: return has_input(e.fd) ? 2 : 1;
            case Stage::Running: return 3;
        }
        return 3;
    };
    auto victim = entries_.end();
    std::tuple<int, Clock::time_point> best{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!candidate(it) || held[it->second.peer.pid] != most) continue;
        const auto rank = std::make_tuple(order(it->second), it->second.since);
        if (victim == entries_.end() || rank < best) {
            victim = it;
            best = rank;
        }
    }
    return victim;
}

bool ConnTable::closing_soon() const {
    // One shut down while it runs a request closes only once that is done.
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const auto& kv) { return kv.second.closing && kv.second.stage != Stage::Running; });
}

void ConnTable::shut(Entries::iterator it) {
    // Under the lock: its thread closes the descriptor only through
    // release(), which waits for this.
    ::shutdown(it->second.fd, SHUT_RDWR);
    it->second.closing = true;
}

ConnTable::Admission ConnTable::admit(std::uint64_t n, int fd, Peer peer, Clock::time_point now,
                                      bool short_of_descriptors) {
    std::unique_lock<std::mutex> g(lock_);
    Admission out;
    const bool at_cap = entries_.size() >= cap_;
    // One closing already frees a place (and a descriptor) soon.
    if ((at_cap || short_of_descriptors) && !closing_soon()) {
        auto victim = room_victim(peer);
        if (victim == entries_.end()) {
            out.first_refusal = !full_;
            full_ = true;
            return out;
        }
        out.evicted = Evicted{victim->first, victim->second.stage, victim->second.subscribed};
        shut(victim);
    }
    if (at_cap && !freed_.wait_for(g, room_wait_, [&] { return entries_.size() < cap_; })) {
        out.first_refusal = !full_;
        full_ = true;
        return out;
    }
    if (!at_cap && !short_of_descriptors) full_ = false;
    entries_[n] = Entry{.fd = fd, .peer = peer, .stage = Stage::Fresh, .since = now};
    out.admitted = true;
    return out;
}

bool ConnTable::set_stage(std::uint64_t n, Stage stage, Clock::time_point now) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(n);
    if (it == entries_.end() || it->second.closing) return false;
    // Served, it waits on its peer from its reply's first byte: the peer
    // reads the reply, then sends its next frame. Timed from the reply's
    // end, a thread slow to note that would pass for the longer waiter.
    if (!(it->second.stage == Stage::Writing && stage == Stage::Idle)) it->second.since = now;
    it->second.stage = stage;
    return true;
}

bool ConnTable::placed(std::uint64_t n) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(n);
    return it != entries_.end() && !it->second.closing;
}

std::optional<std::uint64_t> ConnTable::set_subscribed(std::uint64_t n) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(n);
    if (it == entries_.end() || it->second.closing || it->second.subscribed) return std::nullopt;
    const Peer newcomer = it->second.peer;
    auto live = [](Entries::iterator e) { return e->second.subscribed && !e->second.closing; };
    std::size_t subscriptions = 0;
    for (auto e = entries_.begin(); e != entries_.end(); ++e) subscriptions += live(e);
    std::optional<std::uint64_t> evicted;
    if (subscriptions >= subscription_cap_) {
        const auto keep = kept(true, newcomer.app);
        auto candidate = [&](Entries::iterator e) { return live(e) && e != keep; };
        auto held = shares(candidate, newcomer.pid);
        // The newest of the process holding the most.
        auto victim = entries_.end();
        std::tuple<std::size_t, std::uint64_t> best{};
        for (auto e = entries_.begin(); e != entries_.end(); ++e) {
            if (!candidate(e)) continue;
            const auto rank = std::make_tuple(held[e->second.peer.pid], e->second.subscribed_as);
            if (victim == entries_.end() || rank > best) {
                victim = e;
                best = rank;
            }
        }
        // None but the app's own: the cap gives way to it by one.
        if (victim != entries_.end()) {
            shut(victim);
            evicted = victim->first;
        }
    }
    it->second.subscribed = true;
    it->second.subscribed_as = next_subscription_++;
    return evicted;
}

void ConnTable::release(std::uint64_t n, os::Fd& fd) {
    {
        std::lock_guard<std::mutex> g(lock_);
        entries_.erase(n);
        fd.reset();
    }
    freed_.notify_all();
}

}  // namespace vorlo::rpc
