#include "conn_table.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <tuple>

namespace vorlo::rpc {

namespace {

// Bytes already waiting: the connection's thread is about to read a frame,
// so it is not waiting whatever its stage says.
bool has_input(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

std::map<std::uint64_t, ConnTable::Entry>::iterator ConnTable::room_victim(std::uint32_t newcomer_pid) {
    // Places per process, the newcomer counted among its own.
    std::map<std::uint32_t, std::size_t> held{{newcomer_pid, 1}};
    for (const auto& [k, e] : entries_) {
        if (!e.closing) ++held[e.pid];
    }
    // Lower first: of the process holding the most places, waiting or
    // inside a frame before never served, then the longest in that stage.
    auto rank = [&](const Entry& e) {
        return std::make_tuple(-static_cast<long long>(held[e.pid]), e.stage == Stage::Fresh, e.since);
    };
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry& e = it->second;
        if (e.closing || e.subscribed || e.stage == Stage::Busy) continue;
        if (victim != entries_.end() && !(rank(e) < rank(victim->second))) continue;
        if (e.stage != Stage::Reading && has_input(e.fd)) continue;
        victim = it;
    }
    return victim;
}

bool ConnTable::closing_soon() const {
    // A subscription closed for another while it runs a request closes
    // only once that is done.
    for (const auto& [n, e] : entries_) {
        if (e.closing && e.stage != Stage::Busy) return true;
    }
    return false;
}

ConnTable::Admission ConnTable::admit(std::uint64_t n, int fd, std::uint32_t pid, Clock::time_point now,
                                      bool short_of_descriptors) {
    std::unique_lock<std::mutex> g(lock_);
    Admission out;
    const bool at_cap = entries_.size() >= cap_;
    // One closing already frees a place (and a descriptor) soon.
    if ((at_cap || short_of_descriptors) && !closing_soon()) {
        auto victim = room_victim(pid);
        if (victim == entries_.end()) {
            out.first_refusal = !full_;
            full_ = true;
            return out;
        }
        // Under the lock: its thread closes the descriptor only after
        // leave(), which waits for this.
        ::shutdown(victim->second.fd, SHUT_RDWR);
        victim->second.closing = true;
        out.evicted = Evicted{victim->first, victim->second.stage == Stage::Reading};
    }
    if (at_cap && !freed_.wait_for(g, room_wait_, [&] { return entries_.size() < cap_; })) {
        out.first_refusal = !full_;
        full_ = true;
        return out;
    }
    if (!at_cap && !short_of_descriptors) full_ = false;
    entries_[n] = Entry{.fd = fd, .pid = pid, .stage = Stage::Fresh, .since = now};
    out.admitted = true;
    return out;
}

bool ConnTable::set_stage(std::uint64_t n, Stage stage, Clock::time_point now) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(n);
    if (it == entries_.end() || it->second.closing) return false;
    it->second.stage = stage;
    it->second.since = now;
    return true;
}

std::optional<std::uint64_t> ConnTable::set_subscribed(std::uint64_t n) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(n);
    if (it == entries_.end() || it->second.closing || it->second.subscribed) return std::nullopt;
    std::optional<std::uint64_t> evicted;
    if (subscriptions_ >= subscription_cap_) {
        // Subscriptions per process, the newcomer counted among its own.
        std::map<std::uint32_t, std::size_t> held{{it->second.pid, 1}};
        for (const auto& [k, e] : entries_) {
            if (e.subscribed && !e.closing) ++held[e.pid];
        }
        std::size_t most = 0;
        for (const auto& [pid, count] : held) most = std::max(most, count);
        auto newest = entries_.end();
        for (auto e = entries_.begin(); e != entries_.end(); ++e) {
            if (!e->second.subscribed || e->second.closing || held[e->second.pid] != most) continue;
            if (newest == entries_.end() || e->second.subscribed_as > newest->second.subscribed_as) newest = e;
        }
        if (newest != entries_.end()) {
            // As in admit(): its thread closes the descriptor only after
            // leave(). It keeps its place until then.
            ::shutdown(newest->second.fd, SHUT_RDWR);
            newest->second.closing = true;
            evicted = newest->first;
            --subscriptions_;
        }
    }
    it->second.subscribed = true;
    it->second.subscribed_as = next_subscription_++;
    ++subscriptions_;
    return evicted;
}

void ConnTable::leave(std::uint64_t n) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = entries_.find(n);
    if (it == entries_.end()) return;
    // Its thread is done with it, whatever it was doing.
    it->second.stage = Stage::Idle;
    if (it->second.closing) return;
    it->second.closing = true;
    if (it->second.subscribed) --subscriptions_;
}

void ConnTable::release(std::uint64_t n) {
    {
        std::lock_guard<std::mutex> g(lock_);
        entries_.erase(n);
    }
    freed_.notify_all();
}

}  // namespace vorlo::rpc
