/*
 * Turns a JSON value into text of one fixed form, so that equal values give equal bytes: no
 * blanks, sorted object keys and a single way to escape each character. write_value descends
 * recursively and appends to the caller's string, passing string values and object keys alike
 * through write_str. A value without such a form ends the walk with an error, and what was
 * appended before it stays in the output.
 */
#include "core/canonical.hpp"

#include <algorithm>
#include <vector>

#include "base/fail.hpp"

namespace vorlo::canonical {

namespace {

// Byte order of UTF-8, every byte taken as unsigned.
bool bytes_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Where char is signed, 0xc3 would be negative and sort before "a" (0x61); as unsigned it
        // sorts after.
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace

void write_str(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0a: out += "\\n"; break;
            case 0x0c: out += "\\f"; break;
            case 0x0d: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(digits[c >> 4]);
                    out.push_back(digits[c & 0x0f]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

Result<void> write_value(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: out += "null"; return {};
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return {};
        // Kept apart from the signed case because values above the int64 maximum would not survive
        // that conversion.
        case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return {};
        case T::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
        case T::string: write_str(out, value.get_ref<const std::string&>()); return {};
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : value) {
                if (!first) out.push_back(',');
                first = false;
                VORLO_TRY_VOID(write_value(out, e));
            }
            out.push_back(']');
            return {};
        }
        case T::object: {
            // Pointers avoid copying the keys and stay valid because value is not modified here.
            std::vector<const std::string*> keys;
            keys.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return bytes_less(*a, *b); });
            out.push_back('{');
            bool first = true;
            for (const std::string* k : keys) {
                if (!first) out.push_back(',');
                first = false;
                write_str(out, *k);
                out.push_back(':');
                VORLO_TRY_VOID(write_value(out, value.at(*k)));
            }
            out.push_back('}');
            return {};
        }
        // Even a whole number held as floating point, such as 1.0, is refused.
        default:  // floating point, binary, discarded
            return err("");
    }
}

}  // namespace vorlo::canonical
