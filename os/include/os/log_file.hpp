#pragma once
// One log file: appended to, private to its owner, moved aside to "{path}.1"
// once it passes a size, so a log never grows without end and the last
// stretch before the move is still there to read.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"

namespace vorlo::os {

// Opens `path` for appending, created 0600 and made 0600 if it was not (a
// log may hold what only its owner should read).
Result<Fd, Fail> open_private_append(const std::filesystem::path& path);

// Not safe for two threads at once: a log shared by threads is locked by its owner.
class LogFile {
public:
    // `file`, when valid, is `path` already opened by open_private_append.
    LogFile(std::filesystem::path path, std::uint64_t rotate_at, Fd file = {});

    // Writes `bytes` whole, then, once the file is past the size, moves it
    // to "{path}.1" (replacing the one before) and starts a fresh one. Never
    // fails toward the caller: a file that cannot be opened now is tried
    // again by the next append, so logging resumes once it can.
    void append(std::string_view bytes);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::uint64_t rotate_at_;
    Fd file_;  // closed while it cannot be opened
};

}  // namespace vorlo::os
