#pragma once
// The one way a JSON file is read: os::read_file's bounds (a regular file, a
// size cap, never blocking) and then the strict reader's (a depth limit), so
// no file can hang a reader or crash the recursive steps that follow.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/strict_json.hpp"
#include "os/files.hpp"

namespace vorlo::strict_json {

struct FileFailure {
    std::optional<Fail> file;  // set when the bytes could not be read (os::read_file's failure)
    std::optional<Failure> parse;       // set when they were read but refused

    bool missing() const { return file && file->code == os::kFileMissing; }
    // The file code and errno, or the refusal's describe(): never any of the
    // file's content.
    std::string text() const;
};

Result<nlohmann::json, FileFailure> read_file(const std::filesystem::path& path, std::uint64_t cap, Limits limits = {},
                                              os::ReadOptions options = {});

}  // namespace vorlo::strict_json
