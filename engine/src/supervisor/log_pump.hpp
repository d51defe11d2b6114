#pragma once
// The log pump: copies the engine's error output into its log file.
#include <filesystem>

#include "exit/redact.hpp"
#include "os/fd.hpp"

namespace vorlo::supervisor {

// The pump thread's body: copies the child's error output line by line into
// the log, redacted, moving the log to ".1" once it passes 1 MiB. Returns at
// the end of the output.
void pump_log(os::Fd error_pipe, os::Fd log, std::filesystem::path log_path, Redactor redactor);

}  // namespace vorlo::supervisor
