#include "daemon-macos/rpc/event_hub.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "ipc/frames.hpp"

namespace vorlo {

ConnWriter::~ConnWriter() {
    if (fd >= 0) ::close(fd);
}

EventHub::EventHub(std::chrono::milliseconds write_timeout) : write_timeout_(write_timeout) {}

void EventHub::add(std::shared_ptr<ConnWriter> writer, std::uint64_t conn) {
    // The time-out is a property of the socket, so it bounds this
    // connection's replies as well; a reply stuck under the writer lock
    // would otherwise stall the next emit just the same.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(write_timeout_).count();
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    ::setsockopt(writer->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::lock_guard<std::mutex> g(lock_);
    subscribers_.push_back(Subscriber{std::move(writer), conn});
}

void EventHub::remove(std::uint64_t conn) {
    std::lock_guard<std::mutex> g(lock_);
    std::erase_if(subscribers_, [conn](const Subscriber& s) { return s.conn == conn; });
}

std::size_t EventHub::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return subscribers_.size();
}

void EventHub::emit(const std::string& event, const nlohmann::json& payload) {
    const EventFrame frame{event, payload};
    std::lock_guard<std::mutex> g(lock_);
    std::erase_if(subscribers_, [&frame](const Subscriber& s) {
        std::lock_guard<std::mutex> w(s.writer->lock);
        auto r = rpc::write_frame(s.writer->fd, frame);
        if (r) return false;
        if (r.error().kind == FrameError::Kind::Io || r.error().kind == FrameError::Kind::TimedOut) {
            // A failed or timed-out write may have left part of a frame on
            // the stream; nothing after it could be read, so end the
            // connection and let the client reconnect.
            ::shutdown(s.writer->fd, SHUT_RDWR);
        }
        return true;
    });
}

}  // namespace vorlo
