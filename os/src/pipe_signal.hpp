#pragma once
#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace vorlo::os::detail {

// Holds SIGPIPE back on this thread while writing into a pipe, so a reader
// that went away turns into EPIPE instead of killing the process; a SIGPIPE
// the writes raised is taken back before the old mask returns.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
        was_pending_ = pending();
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
    ~PipeSignalGuard() {
        if (!was_pending_ && pending()) {
#if defined(__linux__)
            timespec zero{0, 0};
            sigtimedwait(&pipe_set_, nullptr, &zero);
#else
            int sig = 0;
            sigwait(&pipe_set_, &sig);
#endif
        }
        pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
    }

private:
    static bool pending() {
        sigset_t set;
        sigpending(&set);
        return sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_set_{}, old_set_{};
    bool was_pending_ = false;
};

}  // namespace vorlo::os::detail
