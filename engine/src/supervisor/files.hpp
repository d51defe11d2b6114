#pragma once
// The supervisor's "ENGINE_IO" failure (its log files are opened with
// open_private_append of the public header).
#include "base/fail.hpp"
#include "base/result.hpp"
#include "os/error.hpp"
#include "engine/supervisor.hpp"

namespace vorlo::supervisor {

// "ENGINE_IO" with the short description of the error's kind.
Fail io_err(int errno_value);
inline Fail io_err(const Fail& error) { return io_err(error.err); }

}  // namespace vorlo::supervisor
