#pragma once
// The one way a JSON file is read: os::read_file's bounds (a regular file, a
// size cap, never blocking) and then the strict reader's (a depth limit), so
// no file can hang a reader or crash the recursive steps that follow.
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "ipc/strict_json.hpp"
#include "os/files.hpp"

namespace vorlo::strict_json {

// The file's value, or os::read_file's Fail as it is ("FILE_MISSING", ...),
// or for text the strict reader refused, a Fail whose code is the refusal's
// ("malformed", "too_deep", "duplicate_key") and whose text is its offset
// ("at byte 40"): never any of the file's content.
Result<nlohmann::json, Fail> read_file(const std::filesystem::path& path, std::uint64_t cap, Limits limits = {},
                                       os::ReadOptions options = {});

}  // namespace vorlo::strict_json
