#pragma once
// The argument vector another process was started with, as the system keeps
// it (argv[0] first), so a caller that finds a process id in a file of its
// own can tell the process it started from one that took the id since.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::os {

// Nothing when there is no such process, it has ended (a zombie keeps no
// arguments) or its arguments cannot be read.
std::optional<std::vector<std::string>> process_args(pid_t pid);

// The argument vector in what macOS's KERN_PROCARGS2 gives: the argument
// count (a native int), the executable path and its NUL, NUL padding up to
// the next multiple of `word` bytes counted from the path's first byte (the
// pointer size of the process), then the arguments, each ending in NUL, and
// the environment. Only that padding is skipped: an empty first argument is
// a NUL of its own on the boundary. Nothing when the count is not positive,
// the padding holds another byte or fewer arguments than counted are there.
std::optional<std::vector<std::string>> parse_procargs2(std::string_view bytes, std::size_t word = sizeof(void*));

}  // namespace vorlo::os
