#include "run_signals.hpp"

#include <signal.h>

namespace vorlo::daemon {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT};

// Sent by another process, never raised by a fault of the daemon's own (the
// fault signals, SIGSEGV and the like, keep their action: a handler doing
// nothing would only return to the faulting instruction). The log is opened
// for every line, so SIGHUP has nothing to reopen.
constexpr int kHarmlessSignals[] = {
    SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#if defined(SIGPOLL) && SIGPOLL != SIGIO
    SIGPOLL,
#endif
};

void do_nothing(int) {}

void catch_with(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // A blocking call interrupted by a harmless signal goes on.
    sa.sa_flags = handler == do_nothing ? SA_RESTART : 0;
    ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void catch_signals(void (*on_stop)(int)) {
    for (int sig : kStopSignals) catch_with(sig, on_stop);
    for (int sig : kHarmlessSignals) catch_with(sig, do_nothing);
}

}  // namespace vorlo::daemon
