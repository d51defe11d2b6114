#pragma once
#include <string>
#include <string_view>

namespace vorlo::text {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD
// (the usual "lossy" decoding of tool output and file names).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorlo::text
