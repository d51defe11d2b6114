#pragma once
// What a backup folder's writer and its sweep share about MANIFEST.txt
// lines, beside the codec declared in backend/backup.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::backup_format {

// Between the fields of a MANIFEST.txt line.
inline constexpr std::string_view kSeparator = " | ";

// Every stored path the line names under any reading of it. An escaped line,
// or an unescaped one whose stored field is the stored path of its source,
// has one. Any other unescaped line was written before names were escaped
// and may hold " | " in its source: its five fields, if it has that many,
// and every split of it whose rest starts with the stored path of what
// precedes the split, each name one. None when no reading names anything
// (and for a line of more separators than a reader tries).
std::optional<std::vector<std::string>> named_copies(std::string_view line);

}  // namespace vorlo::backup_format
