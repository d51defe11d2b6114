// One connection's write side: whole frames, replies and events in turn.
#include <sys/socket.h>

#include <cerrno>

#include "base/fail.hpp"
#include "daemon-macos/rpc/event_hub.hpp"
#include "os/io.hpp"
#include "sender_wake.hpp"

namespace vorlo {

namespace {

using Clock = os::Deadline::Clock;

}  // namespace

ConnWriter::ConnWriter(int fd, WriteLimits limits) : fd_(fd), limits_(limits) {}

ConnWriter::~ConnWriter() { stop(); }

// Set under the queue lock because a reply reads the pointer under that same lock, from another
// thread.
void ConnWriter::set_wake(std::shared_ptr<rpc::SenderWake> wake) {
    std::lock_guard<std::mutex> g(queue_lock_);
    wake_ = std::move(wake);
}

Result<void, FrameError> ConnWriter::write(const Response& response) {
    auto bytes = VORLO_TRY(rpc::encode_frame(response));
    return write_encoded(bytes);
}

// Takes the write lock first and the queue lock inside it, briefly. The queue lock is free during
// the blocking writes, so events can still be queued meanwhile.
Result<void, FrameError> ConnWriter::write_encoded(std::string_view frame) {
    // Counted from before the write lock is taken, so time spent waiting for another write uses up
    // the reply's own allowance.
    const auto deadline = os::Deadline::after(limits_.frame_time);
    std::shared_ptr<rpc::SenderWake> wake;
    Result<void, FrameError> out;
    {
        std::lock_guard<std::mutex> w(write_lock_);
        std::shared_ptr<const std::string> rest;
        std::size_t at = 0;
        Clock::time_point due{};
        {
            std::lock_guard<std::mutex> g(queue_lock_);
            if (stopping_) return unexpected(FrameError::io("connection closing"));
            // The copied pointer keeps the bytes alive if the writer fails or stops while they are
            // being written.
            rest = current_;
            at = sent_;
            due = due_;
        }
        // An event already partly written goes out whole first.
        if (rest) {
            // With 40 of 100 bytes sent, this writes the last 60. It runs against the event's own
            // due time, not the reply's.
            auto r = os::write_all(fd_, std::string_view(*rest).substr(at), os::Deadline(due));
            std::lock_guard<std::mutex> g(queue_lock_);
            if (!r) {
                fail_locked();
                return unexpected(FrameError::from_os(r.error()));
            }
            current_.reset();
            sent_ = 0;
        }
        if (auto r = os::write_all(fd_, frame, deadline); !r) out = unexpected(FrameError::from_os(r.error()));
        std::lock_guard<std::mutex> g(queue_lock_);
        // Poked after both locks are released, so the sender does not wake straight into them.
        if (!queue_.empty() && !failed_) wake = wake_;
    }
    // The sender passed this writer by while the reply held it.
    if (wake) wake->poke();
    return out;
}

// The caller holds the queue lock. The early return makes repeated calls harmless.
void ConnWriter::fail_locked() {
    if (failed_) return;
    failed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    current_.reset();
    sent_ = 0;
    // Wakes a reply waiting on this socket and ends the connection's reads;
    // once stopping, the descriptor may already be closed.
    if (!stopping_) ::shutdown(fd_, SHUT_RDWR);
}

// Overflow fails the whole connection instead of dropping one event. With a limit of 100 bytes and
// 90 queued, a 10-byte frame fits and an 11-byte one fails. The frame being sent no longer counts.
bool ConnWriter::enqueue(std::shared_ptr<const std::string> frame) {
    std::lock_guard<std::mutex> g(queue_lock_);
    if (failed_ || stopping_) return false;
    if (queue_.size() >= limits_.queued_frames || queued_bytes_ + frame->size() > limits_.queued_bytes) {
        fail_locked();
        return false;
    }
    queued_bytes_ += frame->size();
    queue_.push_back(std::move(frame));
    return true;
}

// Never waits for the write lock, since the hub calls this with its own lock held.
ConnWriter::Sent ConnWriter::send_now() {
    std::unique_lock<std::mutex> w(write_lock_, std::try_to_lock);
    if (!w.owns_lock()) return Sent::Busy;
    for (;;) {
        std::shared_ptr<const std::string> frame;
        std::size_t at = 0;
        {
            std::lock_guard<std::mutex> g(queue_lock_);
            if (failed_ || stopping_) return Sent::Failed;
            if (!current_) {
                if (queue_.empty()) return Sent::All;
                current_ = std::move(queue_.front());
                queue_.pop_front();
                queued_bytes_ -= current_->size();
                sent_ = 0;
                // The allowance starts when a frame leaves the queue; time spent queued does not
                // count.
                due_ = Clock::now() + limits_.frame_time;
            }
            frame = current_;
            at = sent_;
        }
        const ssize_t n = ::send(fd_, frame->data() + at, frame->size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        std::lock_guard<std::mutex> g(queue_lock_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::Pending;
            fail_locked();
            return Sent::Failed;
        }
        // A short send loops: 30 of 100 bytes taken means the next try starts at byte 30.
        sent_ += static_cast<std::size_t>(n);
        if (sent_ == frame->size()) {
            current_.reset();
            sent_ = 0;
        }
    }
}

// Works without the write lock, so it can end a connection whose reply is still blocked.
void ConnWriter::expire(Clock::time_point now) {
    std::lock_guard<std::mutex> g(queue_lock_);
    if (current_ && now >= due_) fail_locked();
}

// With no frame begun, `due` is left untouched, which the send loop reads as no deadline. It may
// be null.
bool ConnWriter::pending(Clock::time_point* due) const {
    std::lock_guard<std::mutex> g(queue_lock_);
    if (failed_ || stopping_) return false;
    if (current_ && due) *due = due_;
    return current_ || !queue_.empty();
}

bool ConnWriter::failed() const {
    std::lock_guard<std::mutex> g(queue_lock_);
    return failed_;
}

void ConnWriter::stop() {
    {
        std::lock_guard<std::mutex> g(queue_lock_);
        // Set before waiting on the write lock, so whoever gets that lock next sees it and gives
        // up.
        stopping_ = true;
        queue_.clear();
        queued_bytes_ = 0;
        current_.reset();
    }
    // Waits out a write under way; none starts after this.
    std::lock_guard<std::mutex> w(write_lock_);
}

}  // namespace vorlo
