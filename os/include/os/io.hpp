#pragma once
// Whole reads and writes bounded by a deadline. All of them wait in poll(2)
// (never past the deadline, even on a blocking descriptor), retry calls a
// signal interrupted, and never raise SIGPIPE: sockets are written with
// MSG_NOSIGNAL, pipes with SIGPIPE held back on the calling thread. A passed
// deadline fails with ETIMEDOUT (Fail::is_timeout). Without a deadline a
// blocking socket's own time-out (SO_RCVTIMEO, SO_SNDTIMEO) counts as one.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "os/deadline.hpp"
#include "os/error.hpp"

namespace vorlo::os {

// Writes every byte. A reader that went away fails with EPIPE.
Result<void, Fail> write_all(int fd, std::string_view bytes, Deadline deadline = Deadline::never());

// Reads until `n` bytes arrived or the stream ended: the count read, which is
// below `n` only when the stream ended first (0: it ended before any byte).
Result<std::size_t, Fail> read_exact(int fd, void* buf, std::size_t n, Deadline deadline = Deadline::never());

// Reads what is there, at most `n` bytes, waiting for at least one: the count
// read, 0 at the end of the stream.
Result<std::size_t, Fail> read_some(int fd, void* buf, std::size_t n, Deadline deadline = Deadline::never());

// Appends everything up to the end of the stream to `out`; on failure what
// arrived before it stays in `out`.
Result<void, Fail> read_to_end(int fd, std::string& out, Deadline deadline = Deadline::never());

// How a wait for bytes to read ended: bytes (or the end of the stream, or an
// error the read then reports) are there; the deadline passed; or the
// caller's `go_on` said to stop waiting.
enum class Readable { Ready, TimedOut, CalledOff };

// Waits until `fd` has something to read, up to `deadline`, asking `go_on`
// before each wait of at most `slice`, so that a flag or a verdict another
// thread sets ends a long wait within a slice.
Readable wait_readable(int fd, Deadline deadline, std::chrono::milliseconds slice, const std::function<bool()>& go_on);

// Writes everything up to the end of `from` to `to`.
Result<void, Fail> copy_to_end(int from, int to, Deadline deadline = Deadline::never());

}  // namespace vorlo::os
