/*
 * Text helpers over borrowed bytes: trimming, splitting, number parsing, UTF-8 checking and shell
 * quoting. Returned views point into the caller's buffer, which must outlive them, while returned
 * strings own their bytes. The Unicode helpers build on white_space_len, which recognises one
 * encoded space at a byte position. No state is kept between calls.
 */
#include "base/text.hpp"

namespace vorlo::text {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ascii(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(s[b])) ++b;
    while (e > b && is_ascii_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Changes only A to Z, so multi-byte UTF-8 passes through unaltered.
std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Going up to s.size() itself closes the last piece: "a,,b" split at the comma gives "a", "",
    // "b", and empty input gives one empty piece.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

bool all_ascii_digits(std::string_view s) {
    // Makes parse_unsigned refuse both "" and a lone "+".
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (!all_ascii_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so v cannot wrap. With max 4294967295 and input 4294967296, v
        // is 429496729 at the last digit 6, above (max - 6) / 10 = 428 in its last three places,
        // and is refused.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

size_t white_space_len(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    // Reads as 0 past the end, so a sequence cut short matches nothing.
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c0 = b(0);
    // U+0009..U+000D, U+0020
    if ((c0 >= 0x09 && c0 <= 0x0d) || c0 == 0x20) return 1;
    // U+0085, U+00A0: C2 85, C2 A0
    if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    // U+1680: E1 9A 80
    if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
    if (c0 == 0xe2) {
        unsigned c1 = b(1), c2 = b(2);
        // U+2000..U+200A: E2 80 80..8A; U+2028, U+2029: E2 80 A8/A9; U+202F: E2 80 AF
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
        // U+205F: E2 81 9F
        if (c1 == 0x81 && c2 == 0x9f) return 3;
    }
    // U+3000: E3 80 80
    if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

size_t skip_white_space(std::string_view s, size_t i) {
    while (size_t n = white_space_len(s, i)) i += n;
    return i;
}

// Testing at each byte is sound, because every sequence recognised starts with an ASCII or lead
// byte, never with a continuation byte.
bool has_white_space(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (white_space_len(s, i) > 0) return true;
    return false;
}

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = white_space_len(s, b);
        if (n == 0) break;
        b += n;
    }
    size_t e = s.size();
    while (e > b) {
        // Step back over one UTF-8 character and test it.
        size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && e - start < 4) --start;
        size_t n = white_space_len(s, start);
        // The space must end exactly at e. In "a \x80" the step back from the stray byte lands on
        // the space, whose length 1 falls short of e, so both stay.
        if (n == 0 || start + n != e) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = skip_white_space(s, 0);
    while (i < s.size()) {
        size_t start = i;
        while (i < s.size() && white_space_len(s, i) == 0) ++i;
        out.push_back(s.substr(start, i - start));
        i = skip_white_space(s, i);
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xe0) == 0xc0) { n = 1; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { n = 2; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { n = 3; cp = c & 0x07; }
        else return false;
        // n counts the continuation bytes: "\xc3" alone gives 0 + 1 >= 1 and is refused before
        // reading past the end.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms: C0 AF decodes to 0x2f, which fits in one byte.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
        // Refuses surrogates and values past the Unicode range: ED A0 80 decodes to 0xd800, F4 90
        // 80 80 to 0x110000.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // Stops once start reaches the end, so a final newline adds no empty line.
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(s.substr(start));
            break;
        }
        std::string_view line = s.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

std::string shell_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Closes the quotes, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace vorlo::text
