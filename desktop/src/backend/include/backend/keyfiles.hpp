#pragma once
// Key files in the app: reading and checking one before it is imported or
// staged, the error class an import answers, and the listings of the search
// for key files that arrived through Downloads or a messenger.
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exit/date.hpp"
#include "ipc/errors.hpp"

namespace vorlo::keyfiles {

// A key file (or plain WireGuard file) that can be imported.
struct KeyFileSummary {
    std::string path;                    // as given
    std::string name;                    // the exit's display name
    std::optional<std::string> expires;  // "YYYY-MM"; none for a WireGuard file
    std::string content;                 // the file's bytes
};

// The path's own status (a final link not followed) must be a regular file
// of at most 65,536 bytes; then the key-file parser with the file's name and
// `today`, else a plain WireGuard configuration. Fails with the bare code:
// "IDENTITY_FILE_NAME_INVALID" when the path's status cannot be read,
// "IDENTITY_FORMAT_INVALID" for anything but such a file, else the parser's
// (the key-file parser's, or the WireGuard parser's for a WireGuard file).
Result<KeyFileSummary> load_identity_file(const std::filesystem::path& path, const CivilDate& today);

// The local calendar date at `unix_seconds`.
CivilDate local_date(std::int64_t unix_seconds);

// "KEY_EXPIRED", "KEY_NAME_INVALID" for the name and device rules, else
// "KEY_INVALID_SIGNATURE".
ErrorCode classify_identity_error(std::string_view code);
// {"ok": false, "error_code": code, "name": null, "expires": null}, and
// "detail": the reader's own code when one is given, for the interface to word.
nlohmann::ordered_json import_failure(ErrorCode code, std::optional<std::string_view> reader_code = std::nullopt);

// The subfolders (links followed) of a folder, sorted by path; empty when
// it cannot be read.
std::vector<std::filesystem::path> list_dir_entries(const std::filesystem::path& folder);
// Those of the paths that are existing folders (links followed), in order.
std::vector<std::filesystem::path> existing_entries(const std::vector<std::filesystem::path>& paths);

struct TimedEntry {
    std::filesystem::path path;
    std::timespec mtime{};
};
// The folder's direct entries whose own status (a final link not followed)
// is a regular file of 1 to 65,536 bytes, with their modification times, in
// listing order; entries that cannot be read are skipped.
std::vector<TimedEntry> entries_with_mtime(const std::filesystem::path& folder);

// Where "exit.detect_files" looks below the home folder, in order; only
// existing folders.
std::vector<std::filesystem::path> search_roots(const std::filesystem::path& home);
// The key files found there: per folder its 400 newest candidates, each
// opened without blocking or following a link and read for its first line
// only, then loaded when that line is the key-file header. A JSON array of
// {"path", "name", "expires"}; never fails.
nlohmann::ordered_json detect_files(const std::filesystem::path& home, const CivilDate& today);

}  // namespace vorlo::keyfiles
