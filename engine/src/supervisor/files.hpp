#pragma once
// The supervisor's private log files and its "ENGINE_IO" failure.
#include <filesystem>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"

namespace vorlo::supervisor {

// Opens for appending, creating with mode 0600, and narrows an existing file
// to 0600 through the open handle.
Result<os::Fd, os::Error> open_private_append(const std::filesystem::path& path);

// "ENGINE_IO" with the short description of the error's kind.
Fail io_err(int errno_value);
inline Fail io_err(const os::Error& error) { return io_err(error.err); }

}  // namespace vorlo::supervisor
