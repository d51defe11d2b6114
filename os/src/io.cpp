#include "os/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "base/fail.hpp"
#include "pipe_signal.hpp"
#include "wait_ready.hpp"

namespace vorlo::os {

namespace {

bool is_socket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Makes a descriptor non-blocking for the guard's life and then puts its
// flags back, so a deadline holds on a pipe the caller opened blocking.
class NonBlockingScope {
public:
    explicit NonBlockingScope(int fd) : fd_(fd) {
        flags_ = ::fcntl(fd, F_GETFL);
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) changed_ = ::fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == 0;
    }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;
    ~NonBlockingScope() {
        if (changed_) {
            int saved = errno;
            ::fcntl(fd_, F_SETFL, flags_);
            errno = saved;
        }
    }
    bool ok() const { return flags_ >= 0; }

private:
    int fd_;
    int flags_ = -1;
    bool changed_ = false;
};

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// A blocking call that would block has run out a time-out of the socket's
// own (SO_SNDTIMEO, SO_RCVTIMEO): that is the caller's deadline.
bool own_time_out_ran_out(int fd, const Deadline& deadline) {
    if (!deadline.is_never()) return false;
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // sockets carry SO_NOSIGPIPE instead
#endif

// Writes until done, waiting in poll whenever `once` (one write call) would
// block.
template <class WriteOnce>
Result<void, Fail> write_loop(int fd, std::string_view bytes, Deadline deadline, const char* call, WriteOnce once) {
    while (!bytes.empty()) {
        ssize_t n = once(bytes);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (!would_block(errno)) return unexpected(last_error(call));
        if (own_time_out_ran_out(fd, deadline)) return unexpected(timed_out("write"));
        VORLO_TRY_VOID(detail::wait_ready(fd, POLLOUT, deadline, "write"));
    }
    return {};
}

Result<void, Fail> write_socket(int fd, std::string_view bytes, Deadline deadline) {
    // With a deadline each send is non-blocking on its own; without one a
    // blocking socket simply blocks.
    int flags = kNoSignal | (deadline.is_never() ? 0 : MSG_DONTWAIT);
    return write_loop(fd, bytes, deadline, "send",
                      [&](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), flags); });
}

Result<void, Fail> write_other(int fd, std::string_view bytes, Deadline deadline) {
#if defined(F_SETNOSIGPIPE)
    ::fcntl(fd, F_SETNOSIGPIPE, 1);
#endif
    detail::PipeSignalGuard guard;
    std::optional<NonBlockingScope> nonblocking;
    if (!deadline.is_never()) {
        nonblocking.emplace(fd);
        if (!nonblocking->ok()) return unexpected(last_error("fcntl"));
    }
    return write_loop(fd, bytes, deadline, "write",
                      [&](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

}  // namespace

namespace detail {

Result<void, Fail> wait_ready(int fd, short events, Deadline deadline, const char* what) {
    for (;;) {
        int timeout = deadline.poll_timeout();
        if (timeout == 0) return unexpected(timed_out(what));
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error("poll"));
        }
        if (n == 0) continue;  // the loop's top tells a passed deadline from a capped wait
        if (p.revents & POLLNVAL) return unexpected(fail_error_only("poll", EBADF));
        return {};  // ready, or an error or hang-up the next call reports
    }
}

}  // namespace detail

Result<void, Fail> write_all(int fd, std::string_view bytes, Deadline deadline) {
    if (bytes.empty()) return {};
    return is_socket(fd) ? write_socket(fd, bytes, deadline) : write_other(fd, bytes, deadline);
}

Result<std::size_t, Fail> read_some(int fd, void* buf, std::size_t n, Deadline deadline) {
    if (n == 0) return std::size_t{0};
    bool socket = is_socket(fd);
    // Without a deadline a blocking descriptor simply blocks (within its own
    // time-out, if it has one). With one, a socket is read with MSG_DONTWAIT
    // and anything else is asked with poll first, so a blocking pipe never
    // holds a read past the deadline.
    bool bounded = !deadline.is_never();
    bool wait_first = bounded && !socket;
    int flags = bounded ? MSG_DONTWAIT : 0;
    for (;;) {
        if (wait_first) {
            VORLO_TRY(detail::wait_ready(fd, POLLIN, deadline, "read"));
        }
        ssize_t r = socket ? ::recv(fd, buf, n, flags) : ::read(fd, buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno == EINTR) continue;
        if (!would_block(errno)) return unexpected(last_error(socket ? "recv" : "read"));
        if (own_time_out_ran_out(fd, deadline)) return unexpected(timed_out("read"));
        if (socket) {
            VORLO_TRY(detail::wait_ready(fd, POLLIN, deadline, "read"));
        } else {
            wait_first = true;
        }
    }
}

Result<std::size_t, Fail> read_exact(int fd, void* buf, std::size_t n, Deadline deadline) {
    auto* out = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        auto r = VORLO_TRY(read_some(fd, out + got, n - got, deadline));
        if (r == 0) break;
        got += r;
    }
    return got;
}

Result<void, Fail> read_to_end(int fd, std::string& out, Deadline deadline) {
    char buf[16384];
    for (;;) {
        auto r = VORLO_TRY(read_some(fd, buf, sizeof buf, deadline));
        if (r == 0) return {};
        out.append(buf, r);
    }
}

Readable wait_readable(int fd, Deadline deadline, std::chrono::milliseconds slice,
                       const std::function<bool()>& go_on) {
    for (;;) {
        if (!go_on()) return Readable::CalledOff;
        const Deadline step = Deadline::after(slice);
        const Deadline until = !deadline.is_never() && *deadline.when() < *step.when() ? deadline : step;
        auto ready = detail::wait_ready(fd, POLLIN, until, "read");
        if (ready || !ready.error().is_timeout()) return Readable::Ready;  // a failure is the read's to report
        if (deadline.passed()) return Readable::TimedOut;
    }
}

Result<void, Fail> copy_to_end(int from, int to, Deadline deadline) {
    char buf[65536];
    for (;;) {
        auto r = VORLO_TRY(read_some(from, buf, sizeof buf, deadline));
        if (r == 0) return {};
        VORLO_TRY_VOID(write_all(to, std::string_view(buf, r), deadline));
    }
}

}  // namespace vorlo::os
