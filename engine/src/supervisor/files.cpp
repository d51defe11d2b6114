#include "supervisor/files.hpp"

#include <string>

namespace vorlo::supervisor {

Fail io_err(int errno_value) { return Fail("ENGINE_IO", std::string(os::error_kind_text(errno_value))); }

}  // namespace vorlo::supervisor
