#pragma once
// Member readers for the wire records: explicit type checks, no conversions,
// short messages naming the field.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vorlo::wire_read {

using nlohmann::json;

// The member, or nothing when it is missing.
inline const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

inline std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }
inline std::string bad_type(const char* key, const char* want) {
    return std::string("invalid type for field `") + key + "`: expected " + want;
}

inline Result<std::string> string_field(const json& obj, const char* key) {
    const json* m = member(obj, key);
    if (!m) return err(missing(key));
    if (!m->is_string()) return err(bad_type(key, "a string"));
    return m->get<std::string>();
}

// Absent and null both read as nothing.
inline Result<std::optional<std::string>> optional_string_field(const json& obj, const char* key) {
    const json* m = member(obj, key);
    if (!m || m->is_null()) return std::optional<std::string>{};
    if (!m->is_string()) return err(bad_type(key, "a string"));
    return std::optional<std::string>(m->get<std::string>());
}

inline Result<std::uint64_t> u64_field(const json& obj, const char* key) {
    const json* m = member(obj, key);
    if (!m) return err(missing(key));
    // nlohmann stores every non-negative integer literal as unsigned.
    if (!m->is_number_unsigned()) return err(bad_type(key, "an unsigned integer"));
    return m->get<std::uint64_t>();
}

inline Result<bool> bool_field(const json& obj, const char* key) {
    const json* m = member(obj, key);
    if (!m) return err(missing(key));
    if (!m->is_boolean()) return err(bad_type(key, "a boolean"));
    return m->get<bool>();
}

}  // namespace vorlo::wire_read
