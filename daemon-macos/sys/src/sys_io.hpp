#pragma once
// Whole-file helpers of the fixture side and the payload copy, over os/.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "os/error.hpp"

namespace vorlo::sys_detail {

// Whole file by name (following links).
Result<std::string, Fail> read_whole(const std::filesystem::path& path);
// Creates or replaces a file's content (0666 before the umask).
Result<void, Fail> write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vorlo::sys_detail
