#pragma once
// Percent-decoding for the user-info, query and fragment parts of exit URLs.
#include <optional>
#include <string>
#include <string_view>

namespace vorlo::percent {

enum class Plus { Keep, Space };

// "%" must be followed by two hex digits (either case) and becomes that byte;
// every other byte is copied, "+" too unless `plus` is Space. Nothing when an
// escape is short or not hex, or when the result is not valid UTF-8.
std::optional<std::string> decode(std::string_view text, Plus plus = Plus::Keep);

}  // namespace vorlo::percent
