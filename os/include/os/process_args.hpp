#pragma once
// The argument vector another process was started with, as the system keeps
// it (argv[0] first), so a caller that finds a process id in a file of its
// own can tell the process it started from one that took the id since.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlo::os {

// Nothing when there is no such process, it has ended (a zombie keeps no
// arguments) or its arguments cannot be read.
std::optional<std::vector<std::string>> process_args(pid_t pid);

}  // namespace vorlo::os
