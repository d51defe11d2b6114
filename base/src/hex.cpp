/*
 * Converts between bytes and hex text, two digits to a byte with the high half first.
 */
#include "base/hex.hpp"

namespace vorlo::hex {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Reading as unsigned char keeps b >> 4 within 0 to 15, the range of the digit table.
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xf]);
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    // The even length is also what keeps text[i + 1] in range below.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit_value(text[i]), lo = digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "4a" gives 4 << 4 | 10 = 74.
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

// Checks characters, not length: an empty text and one of odd length both pass.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace vorlo::hex
