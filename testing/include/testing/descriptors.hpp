#pragma once
// A process short of descriptors, for tests of what code does when open,
// accept or socket fail with EMFILE.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "os/fd.hpp"

namespace vorlo::testing {

// Lowers this process's soft descriptor limit for the life of the guard.
class FdLimit {
public:
    explicit FdLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit now = old_;
        now.rlim_cur = std::min(soft, old_.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &now);
    }
    ~FdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    FdLimit(const FdLimit&) = delete;
    FdLimit& operator=(const FdLimit&) = delete;

private:
    rlimit old_{};
};

// Takes every descriptor left under the limit in force, but `spare`, and
// gives them back when it goes. Keep the limit low (FdLimit) first.
class HeldDescriptors {
public:
    explicit HeldDescriptors(std::size_t spare = 0) {
        for (;;) {
            auto fd = os::open_file("/dev/null", O_RDONLY);
            if (!fd) break;
            held_.push_back(std::move(*fd));
        }
        for (std::size_t i = 0; i < spare && !held_.empty(); ++i) held_.pop_back();
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;
    std::size_t size() const { return held_.size(); }

private:
    std::vector<os::Fd> held_;
};

}  // namespace vorlo::testing
