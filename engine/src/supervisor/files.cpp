/*
 * Turns an errno value into the supervisor's common I/O failure.
 */
#include "supervisor/files.hpp"

#include <string>

#include "base/fail.hpp"

namespace vorlo::supervisor {

Fail io_err(int errno_value) { return Fail("ENGINE_IO", std::string(os::error_kind_text(errno_value))); }

}  // namespace vorlo::supervisor
