#pragma once
// Small descriptor helpers shared by the Sys sources.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/fd.hpp"

namespace vorlo::sys_detail {

using UniqueFd = os::Fd;

// Writes everything; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);
// Reads to the end; false with errno set on failure.
bool read_all(int fd, std::string& out);
// Whole file by name (following links); nothing with errno set on failure.
std::optional<std::string> read_whole(const std::filesystem::path& path);
// Creates or replaces a file's content (0666 before the umask); false with errno set.
bool write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vorlo::sys_detail

namespace vorlo::sys_detail {
std::optional<std::uint32_t> parse_u32(std::string_view s);
}  // namespace vorlo::sys_detail
