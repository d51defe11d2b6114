#pragma once
#include "base/result.hpp"
#include "os/deadline.hpp"
#include "os/error.hpp"

namespace vorlo::os::detail {

// Waits in poll(2) until the descriptor is ready for `events` (or reports an
// error or hang-up); ETIMEDOUT named `what` once the deadline has passed.
Result<void, Fail> wait_ready(int fd, short events, Deadline deadline, const char* what);

}  // namespace vorlo::os::detail
