#include "os/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fail.hpp"

namespace vorlo::os {

void Fd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

Result<Fd, Fail> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return unexpected(last_error("open"));
    }
}

namespace {

Result<Fd, Fail> locked(Fd opened) {
    while (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return unexpected(last_error("flock"));
    }
    return opened;
}

}  // namespace

Result<Fd, Fail> lock_file(const std::filesystem::path& path, mode_t mode) {
    return locked(VORLO_TRY(open_file(path, O_RDWR | O_CREAT, mode)));
}

Result<Fd, Fail> lock_dir(const std::filesystem::path& path) {
    return locked(VORLO_TRY(open_file(path, O_RDONLY | O_DIRECTORY)));
}

Result<Fd, Fail> open_regular_file(const std::filesystem::path& path, bool follow_link) {
    auto fd = VORLO_TRY(open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow_link ? 0 : O_NOFOLLOW)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(last_error("fstat"));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_error_only("open", S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return fd;
}

namespace {

// Moves a descriptor numbered 0 to 2 above them, keeping close-on-exec.
Result<void, Fail> lift(Fd& fd) {
    if (fd.get() > 2) return {};
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return unexpected(last_error("fcntl"));
    fd.reset(moved);
    return {};
}

}  // namespace

Result<Pipe, Fail> make_pipe() {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(last_error("pipe"));
    Pipe p{Fd(fds[0]), Fd(fds[1])};
#else
    if (::pipe(fds) != 0) return unexpected(last_error("pipe"));
    Pipe p{Fd(fds[0]), Fd(fds[1])};
    for (int fd : fds)
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return unexpected(last_error("fcntl"));
#endif
    VORLO_TRY(lift(p.read));
    VORLO_TRY(lift(p.write));
    return p;
}

Result<void, Fail> set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return unexpected(last_error("fcntl"));
    int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return unexpected(last_error("fcntl"));
    return {};
}

}  // namespace vorlo::os
