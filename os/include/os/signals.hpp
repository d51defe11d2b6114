#pragma once
// Another process, known only by its id (one a caller wrote down itself):
// whether it still runs, and a signal to it. For a child this process
// started, os::Child knows more (see os/spawn.hpp).
#include <sys/types.h>

#include "base/result.hpp"
#include "os/error.hpp"

namespace vorlo::os {

// Whether a process of this id exists, a zombie included: kill(2) with no
// signal answers anything but ESRCH (a process of another user answers
// EPERM).
bool process_exists(pid_t pid);
// Sends `signal` to the process (never to a group: the id must be above 0).
Result<void, Fail> signal_process(pid_t pid, int signal);

}  // namespace vorlo::os
