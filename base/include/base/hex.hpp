#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vorlo::hex {

// Value of one hex digit (either case), or -1.
int digit_value(char c);

// Lower-case hex of every byte.
std::string encode(std::string_view bytes);
// Accepts upper and lower case; nothing for an odd length or a non-hex digit.
std::optional<std::string> decode(std::string_view text);
bool is_lower_hex(std::string_view text);

}  // namespace vorlo::hex
