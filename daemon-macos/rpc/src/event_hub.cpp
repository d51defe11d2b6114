#include "daemon-macos/rpc/event_hub.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "os/thread_name.hpp"
#include "sender_wake.hpp"

namespace vorlo {

namespace {

using Clock = os::Deadline::Clock;

}  // namespace

EventHub::EventHub(WriteLimits limits) : limits_(limits) {}

EventHub::~EventHub() {
    ending_.store(true);
    if (wake_) wake_->poke();
    if (sender_.joinable()) sender_.join();
}

void EventHub::start_sender_locked() {
    if (sender_.joinable() || sender_failed_) return;
    auto wake = std::make_shared<rpc::SenderWake>();
    if (wake->open()) {
        wake_ = std::move(wake);
        try {
            sender_ = std::thread([this] {
                os::name_thread("vasteld-events");
                send_loop();
            });
            return;
        } catch (const std::system_error&) {
        }
    }
    // Without a sender what a socket does not take at once is never sent:
    // such a subscriber is dropped at its first full socket.
    sender_failed_ = true;
    wake_.reset();
}

void EventHub::add(std::shared_ptr<ConnWriter> writer, std::uint64_t conn) {
    std::lock_guard<std::mutex> g(lock_);
    start_sender_locked();
    writer->set_wake(wake_);
    subscribers_.push_back(Subscriber{std::move(writer), conn});
}

void EventHub::remove(std::uint64_t conn) {
    std::vector<std::shared_ptr<ConnWriter>> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& s : subscribers_) {
            if (s.conn == conn) gone.push_back(s.writer);
        }
        std::erase_if(subscribers_, [conn](const Subscriber& s) { return s.conn == conn; });
    }
    // Outside the hub lock: a reply being written may hold the writer.
    for (const auto& w : gone) w->stop();
}

std::size_t EventHub::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return subscribers_.size();
}

void EventHub::emit(const std::string& event, const nlohmann::json& payload) {
    // Encoded once, outside the hub lock; every queue shares the bytes.
    auto bytes = rpc::encode_frame(EventFrame{event, payload});
    if (!bytes) return;
    auto frame = std::make_shared<const std::string>(std::move(*bytes));
    bool left = false;
    std::lock_guard<std::mutex> g(lock_);
    // Each socket takes what it can at once, which is the whole frame unless
    // its reader lags; the sender thread writes the rest.
    std::erase_if(subscribers_, [&](const Subscriber& s) {
        if (!s.writer->enqueue(frame)) return true;
        switch (s.writer->send_now()) {
            case ConnWriter::Sent::All: return false;
            case ConnWriter::Sent::Failed: return true;
            case ConnWriter::Sent::Pending:
            case ConnWriter::Sent::Busy: break;
        }
        if (!wake_) {
            // No sender to finish it.
            std::lock_guard<std::mutex> q(s.writer->queue_lock_);
            s.writer->fail_locked();
            return true;
        }
        left = true;
        return false;
    });
    if (left) wake_->poke();
}

// Waits on every subscriber with events left over and on the wake pipe, and
// sends as each socket has room. A writer busy with a reply is left out of
// the wait until the reply's end wakes the loop again.
void EventHub::send_loop() {
    std::vector<std::shared_ptr<ConnWriter>> busy;
    std::vector<std::shared_ptr<ConnWriter>> waiting;
    std::vector<pollfd> fds;
    while (!ending_.load()) {
        waiting.clear();
        std::optional<Clock::time_point> nearest;
        {
            std::lock_guard<std::mutex> g(lock_);
            std::erase_if(subscribers_, [](const Subscriber& s) { return s.writer->failed(); });
            for (const auto& s : subscribers_) {
                Clock::time_point due{};
                if (!s.writer->pending(&due)) continue;
                if (std::find(busy.begin(), busy.end(), s.writer) != busy.end()) continue;
                waiting.push_back(s.writer);
                if (due != Clock::time_point{} && (!nearest || due < *nearest)) nearest = due;
            }
        }
        fds.assign(1, pollfd{wake_->fd(), POLLIN, 0});
        for (const auto& w : waiting) fds.push_back(pollfd{w->fd(), POLLOUT, 0});
        const int timeout = nearest ? os::Deadline(*nearest).poll_timeout() : -1;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) continue;
        if (fds[0].revents != 0) {
            wake_->drain();
            busy.clear();
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (fds[i + 1].revents == 0) continue;
            if (waiting[i]->send_now() == ConnWriter::Sent::Busy) busy.push_back(waiting[i]);
        }
        const auto now = Clock::now();
        for (const auto& w : waiting) w->expire(now);
        std::erase_if(busy, [](const std::shared_ptr<ConnWriter>& w) { return !w->pending(nullptr); });
    }
}

}  // namespace vorlo
