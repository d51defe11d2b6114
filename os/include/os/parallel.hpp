#pragma once
// Independent jobs spread over a few threads for the length of one call.
#include <cstddef>
#include <functional>

namespace vorlo::os {

// Runs `job(i)` once for every i below `n`, on the calling thread and at most
// `helpers` threads more, and returns once every job has run. Jobs are taken
// in runs of `batch` indices so that short ones share a thread's turn. Where
// no thread can be started the calling thread runs them all. When a job
// throws, no further runs start and the first exception is thrown again on
// the calling thread once every thread has stopped.
void run_indexed(std::size_t n, std::size_t helpers, std::size_t batch, const std::function<void(std::size_t)>& job);

}  // namespace vorlo::os
