#pragma once
// An owned descriptor for the cleanup's file-system walks, and the system's
// error text that every Io failure carries.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vorlo::clean_detail {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset() {
        if (fd_ >= 0) {
            int saved = errno;  // keep the failing call's error for the caller
            ::close(fd_);
            errno = saved;
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

inline std::string errno_text(int e = errno) { return std::strerror(e); }

}  // namespace vorlo::clean_detail
