#pragma once
// Threads with a stack of a given size. Every other thread is a std::thread
// (or a WorkerPool's); a raw pthread is made only here, where the default
// stack is too small for the work.
#include <cstddef>
#include <functional>

#include "base/result.hpp"
#include "os/error.hpp"

namespace vorlo::os {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it
// to end. The error of pthread_create when no thread could be made (`body`
// did not run).
Result<void, Fail> run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace vorlo::os
