#pragma once
// The one owning descriptor type and the calls that create descriptors. Every
// descriptor made here is close-on-exec: a child gets only what os::spawn
// hands it explicitly.
#include <sys/types.h>

#include <filesystem>

#include "base/result.hpp"
#include "os/error.hpp"

namespace vorlo::os {

// Owns one descriptor and closes it on destruction (keeping errno, so the
// error of the call that failed survives the clean-up). Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added to `flags`.
Result<Fd, Fail> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// An exclusive advisory lock (flock) on a file, opened or created with
// `mode` and never truncated; it is held for as long as the returned
// descriptor stays open. Never waits: EWOULDBLOCK while another open file
// holds the lock, in this process or another.
Result<Fd, Fail> lock_file(const std::filesystem::path& path, mode_t mode);
// The same lock on an existing folder, which is neither made nor changed.
Result<Fd, Fail> lock_dir(const std::filesystem::path& path);

// Opens a regular file read-only. The open never blocks (a FIFO with no
// writer, a device that waits for a carrier): O_NONBLOCK, which a regular
// file ignores, stays set; a terminal never becomes the controlling one. The
// kind is checked on the open descriptor, so a file swapped for something
// else after a check cannot slip through. A folder fails with EISDIR,
// anything else but a regular file with EINVAL; without `follow_link`, a link
// at the path itself fails with ELOOP (links in the folders above it are
// still followed).
Result<Fd, Fail> open_regular_file(const std::filesystem::path& path, bool follow_link = true);

struct Pipe {
    Fd read;
    Fd write;
};

// A pipe whose ends are close-on-exec and numbered above the standard
// streams, so handing one to a child as 0, 1 or 2 always makes a fresh copy.
Result<Pipe, Fail> make_pipe();

// Sets or clears O_NONBLOCK.
Result<void, Fail> set_nonblocking(int fd, bool on = true);

}  // namespace vorlo::os
