#pragma once
// Strict base64 (RFC 4648). Decoders refuse white space, characters outside the
// alphabet, misplaced padding and non-zero trailing bits, so every accepted text
// has exactly one decoding.
#include <optional>
#include <string>
#include <string_view>

namespace vorlo::base64 {

enum class Padding { Required, Optional, Forbidden };

std::string encode(std::string_view bytes);      // standard alphabet, padded
std::string encode_url(std::string_view bytes);  // URL-safe alphabet, no padding

std::optional<std::string> decode(std::string_view text, Padding padding = Padding::Required);
std::optional<std::string> decode_url(std::string_view text, Padding padding = Padding::Optional);

}  // namespace vorlo::base64
