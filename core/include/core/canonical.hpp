#pragma once
// Canonical JSON: the one byte form of a JSON value over which signatures are
// computed. No whitespace, object members sorted by the keys' UTF-8 bytes,
// integers only, and a fixed set of string escapes.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vorlo::canonical {

// Appends the canonical form of `value`. Fails (no detail) on a floating-point
// number anywhere; `out` then holds what was appended before it.
Result<void> write_value(std::string& out, const nlohmann::json& value);

// Appends `text` as a JSON string.
void write_str(std::string& out, std::string_view text);

}  // namespace vorlo::canonical
