#include "daemon-macos/rpc/event_hub.hpp"

#include <sys/socket.h>

#include <system_error>

#include "os/io.hpp"
#include "os/thread_name.hpp"

namespace vorlo {

ConnWriter::ConnWriter(int fd, WriteLimits limits) : fd_(fd), limits_(limits) {}

ConnWriter::~ConnWriter() { stop(); }

Result<void, FrameError> ConnWriter::write(const Response& response) {
    std::lock_guard<std::mutex> g(write_lock_);
    return rpc::write_frame(fd_, response, os::Deadline::after(limits_.frame_time));
}

void ConnWriter::start_events(const std::string& thread_name) {
    std::lock_guard<std::mutex> g(queue_lock_);
    if (thread_.joinable() || stopping_) return;
    try {
        thread_ = std::thread([this, thread_name] {
            os::name_thread(thread_name);
            run();
        });
    } catch (const std::system_error&) {
        // Without a writer no event can go out: drop at the first one.
        fail_locked();
    }
}

void ConnWriter::fail_locked() {
    if (failed_) return;
    failed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    // Wakes a write waiting on this socket and ends the connection's reads.
    ::shutdown(fd_, SHUT_RDWR);
    wake_.notify_all();
}

bool ConnWriter::enqueue(std::shared_ptr<const std::string> frame) {
    std::lock_guard<std::mutex> g(queue_lock_);
    if (failed_ || stopping_) return false;
    if (queue_.size() >= limits_.queued_frames || queued_bytes_ + frame->size() > limits_.queued_bytes) {
        fail_locked();
        return false;
    }
    queued_bytes_ += frame->size();
    queue_.push_back(std::move(frame));
    wake_.notify_one();
    return true;
}

void ConnWriter::run() {
    for (;;) {
        std::shared_ptr<const std::string> frame;
        {
            std::unique_lock<std::mutex> g(queue_lock_);
            wake_.wait(g, [this] { return stopping_ || failed_ || !queue_.empty(); });
            if (stopping_ || failed_) return;
            frame = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= frame->size();
        }
        Result<void, os::Error> w;
        {
            std::lock_guard<std::mutex> g(write_lock_);
            w = os::write_all(fd_, *frame, os::Deadline::after(limits_.frame_time));
        }
        if (!w) {
            std::lock_guard<std::mutex> g(queue_lock_);
            fail_locked();
            return;
        }
    }
}

void ConnWriter::stop() {
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

EventHub::EventHub(WriteLimits limits) : limits_(limits) {}

void EventHub::add(std::shared_ptr<ConnWriter> writer, std::uint64_t conn) {
    writer->start_events("vasteld-ev-" + std::to_string(conn));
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
    // Encoded once, outside the hub lock; every queue shares the bytes.
    auto bytes = rpc::encode_frame(EventFrame{event, payload});
    if (!bytes) return;
    auto frame = std::make_shared<const std::string>(std::move(*bytes));
    std::lock_guard<std::mutex> g(lock_);
    std::erase_if(subscribers_, [&frame](const Subscriber& s) { return !s.writer->enqueue(frame); });
}

}  // namespace vorlo
