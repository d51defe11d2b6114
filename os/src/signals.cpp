#include "os/signals.hpp"

#include <signal.h>

#include <cerrno>

namespace vorlo::os {

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

Result<void, Fail> signal_process(pid_t pid, int signal) {
    if (pid <= 0) return unexpected(fail_error_only("kill", EINVAL));
    if (::kill(pid, signal) != 0) return unexpected(last_error("kill"));
    return {};
}

}  // namespace vorlo::os
