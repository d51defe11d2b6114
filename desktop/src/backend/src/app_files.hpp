#pragma once
// Reading the app's own small records from its data folder.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlo::app_files {

// The cap of the app's own records.
inline constexpr std::size_t kRecordCap = 1 << 20;

// The bytes of a regular file of at most `cap` bytes; nothing when it is
// missing, unreadable, not a regular file or larger.
std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t cap = kRecordCap);

// Replaces the file's content in one plain write (created 0644 before the
// umask); false on any failure.
bool write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vorlo::app_files
