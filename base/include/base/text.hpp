#pragma once
// Small text helpers shared by the parsers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::text {

bool is_ascii_space(char c);  // space, \t, \n, \v, \f, \r
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
std::string_view trim_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);  // keeps empty fields
bool all_ascii_digits(std::string_view s);  // false for an empty text
// An unsigned decimal number: an optional leading "+", then one or more ASCII
// digits and nothing else, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max = UINT64_MAX);

// Length in bytes of the Unicode White_Space character that starts at s[i]
// (UTF-8), or 0 when there is none.
size_t white_space_len(std::string_view s, size_t i);
// Index of the first non-White_Space character at or after i (s.size() if none).
size_t skip_white_space(std::string_view s, size_t i);
// Whether any White_Space character starts anywhere in the text.
bool has_white_space(std::string_view s);
// Trims Unicode White_Space from both ends.
std::string_view trim_unicode(std::string_view s);
// The non-empty runs between Unicode White_Space characters, in order.
std::vector<std::string_view> words(std::string_view s);

// Whether the text is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// The lines of a text: split at "\n", a "\r" before a "\n" dropped; a final
// "\n" ends the last line and starts no new one ("a\n" is one line, "" none).
std::vector<std::string_view> lines(std::string_view s);

// The text as one single-quoted POSIX shell word.
std::string shell_quote(std::string_view s);

}  // namespace vorlo::text
