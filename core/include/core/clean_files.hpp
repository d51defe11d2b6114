#pragma once
// The durable write the cleanup's records and the app's backup copies share:
// a temporary file beside the target, flushed to stable storage, renamed over
// it, so a reader only ever sees the old bytes or the new ones.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace vorlo::clean {

// The full-sync control on macOS (it reaches the disk's own cache), fsync
// elsewhere; repeated while a signal interrupts it. 0, or the errno value.
int sync_to_storage(int fd);

// Writes `bytes` to `tmp` (never through a link; created or truncated with `mode` before the umask;
// with `exclusive` it must not exist yet), flushes it to stable storage, closes it
// and renames it over `path`. With `final_mode` the file gets those bits
// after the sync and before the rename (so a private creation mode covers the
// bytes while they are written). The errno value of the first failure; a
// temporary file left by a failed write stays.
Result<void, int> replace_through(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                  std::string_view bytes, bool exclusive = false, unsigned mode = 0666,
                                  std::optional<unsigned> final_mode = std::nullopt);

}  // namespace vorlo::clean
