/*
 * Turns JSON text that may hold comments and trailing commas into a tree of values that also
 * records byte offsets into the text. A read skips a byte order mark, white space and comments,
 * then picks a reader from the first byte of the value; objects and arrays call back into that
 * same choice for what they hold. The steps share one cursor, and each expects it on the first
 * byte of its own construct and leaves it just past the end on success. Repeated keys are kept in
 * file order, so a lookup by key searches from the back to let the last one win.
 */
#include "base/jsonc.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

namespace vorlo::jsonc {

namespace {

// Bounds the recursion between value(), object() and array(), so hostile nesting cannot exhaust
// the stack. 256 open containers are accepted and the 257th fails the read.
constexpr std::size_t kMaxDepth = 256;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which hex4() turns into a failed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Does not check for surrogates or an upper limit: string() replaces unpaired surrogates first,
// and a pair reaches at most 0x10FFFF. For example 0x20AC takes the three-byte branch and gives E2
// 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The value of a number's text, which the grammar already checked. Past a
// double's range from_chars leaves the value alone, so the side is worked
// out from the decimal exponent, as the editor's reader rounds it.
double number_value(std::string_view t) {
    double v = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    (void)ptr;
    if (ec != std::errc::result_out_of_range) return v;
    const bool negative = t.starts_with('-');
    if (negative) t.remove_prefix(1);
    const std::size_t e = t.find_first_of("eE");
    const std::string_view mantissa = t.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view x = t.substr(e + 1);
        const bool down = x.starts_with('-');
        if (x.starts_with('-') || x.starts_with('+')) x.remove_prefix(1);
        // Capped at each digit, so an exponent of any length cannot overflow; a billion is already
        // far past what a double holds.
        for (char c : x) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        if (down) exponent = -exponent;
    }
    // Without a point find() gives npos, and the minimum then puts the point after the last digit.
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    long long first = -1;  // the first non-zero digit's place, counted in the digits without the point
    long long place = 0;
    for (char c : mantissa) {
        if (c == '.') continue;
        if (c != '0') {
            first = place;
            break;
        }
        ++place;
    }
    // For 1e400 the point is at 1 and the first digit at 0, so 1 - 0 - 1 + 400 = 400, too large.
    // For 0.001e-400 it is 1 - 3 - 1 - 400 = -403, too small.
    const long long magnitude = static_cast<long long>(point) - first - 1 + exponent;  // the power of ten of the first digit
    // Only out-of-range numbers get here, so the sign of the magnitude is enough to tell the sides
    // apart. A mantissa of zeros alone leaves `first` at -1 and must stay zero whatever its
    // exponent.
    const double out = first >= 0 && magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -out : out;
}

// A recursive-descent reader over the text; every step returns false at the
// first fault, and the whole read then gives nothing.
class Reader {
public:
    // Keeps only a view, so the text has to outlive the reader. The values it fills hold their own
    // strings and plain offsets.
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<Value> top() {
        if (s_.starts_with(kBom)) i_ = kBom.size();
        if (!trivia()) return std::nullopt;
        Value out;
        // Text with nothing but white space and comments is a success: it gives a default Value
        // with an empty span at the end of the text.
        out.begin = out.end = i_;
        if (i_ == s_.size()) return out;
        if (!value(0, out)) return std::nullopt;
        // Only white space and comments may follow the value; this is also what rejects the rest
        // of a top-level "truex" or "012".
        if (!trivia() || i_ != s_.size()) return std::nullopt;
        return out;
    }

private:
    // White space and comments; false for an unclosed block comment.
    bool trivia() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++i_;
            } else if (s_.substr(i_).starts_with("//")) {
                const std::size_t end = s_.find_first_of("\r\n", i_);
                // Stops on the line break itself, which the next pass takes as white space.
                i_ = end == std::string_view::npos ? s_.size() : end;
            } else if (s_.substr(i_).starts_with("/*")) {
                const std::size_t end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) return false;
                i_ = end + 2;
            } else {
                return true;
            }
        }
        return true;
    }

    // A string at the opening quote; `out` gets its value with escapes read.
    bool string(std::string& out) {
        // Bytes are appended to `out` without clearing it, so callers pass a fresh string.
        ++i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            // The cast matters where char is signed: bytes of multi-byte UTF-8 would otherwise be
            // negative and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;  // a raw line break or control character
            if (c != '\\') {
                // A run of plain bytes at once: a long value costs one copy.
                std::size_t end = i_ + 1;
                while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
                       static_cast<unsigned char>(s_[end]) >= 0x20)
                    ++end;
                out.append(s_.substr(i_, end - i_));
                i_ = end;
                continue;
            }
            if (++i_ >= s_.size()) return false;
            const char e = s_[i_++];
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return false;
                    std::uint32_t cp = *unit;
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_).starts_with("\\u")) {
                        const std::size_t back = i_;
                        i_ += 2;
                        auto low = hex4();
                        if (!low) return false;
                        if (*low >= 0xDC00 && *low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            i_ = back;  // a lone high surrogate; the next escape stands alone
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // unpaired: no UTF-8 form
                    append_utf8(out, cp);
                    // Skips the append below, which would add the zero byte still in `plain`.
                    continue;
                }
                default:
                    return false;
            }
            out += plain;
        }
        return false;
    }

    std::optional<std::uint32_t> hex4() {
        // The cursor never passes the end of the text, so the subtraction cannot wrap.
        if (s_.size() - i_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_value(s_[i_ + k]);
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        i_ += 4;
        return v;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number() {
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
        // A leading zero ends the integer part: "012" stops after the 0, and the caller then fails
        // on the 1.
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
            while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
        return true;
    }

    // Does not look at what follows the word; the enclosing object, array or top() rejects a stray
    // letter there.
    bool word(std::string_view w) {
        if (!s_.substr(i_).starts_with(w)) return false;
        i_ += w.size();
        return true;
    }

    // Any value at the current byte, into `out`.
    bool value(std::size_t depth, Value& out) {
        if (i_ >= s_.size()) return false;
        out.begin = i_;
        bool ok = false;
        switch (s_[i_]) {
            case '{':
                out.kind = Kind::Object;
                ok = object(depth + 1, out);
                break;
            case '[':
                out.kind = Kind::Array;
                ok = array(depth + 1, out);
                break;
            case '"':
                out.kind = Kind::String;
                ok = string(out.text);
                break;
            case 't':
                out.kind = Kind::Bool;
                out.boolean = true;
                ok = word("true");
                break;
            case 'f':
                out.kind = Kind::Bool;
                ok = word("false");
                break;
            case 'n':
                out.kind = Kind::Null;
                ok = word("null");
                break;
            // Also takes bytes that start no value at all, which number() refuses for want of a
            // digit.
            default:
                out.kind = Kind::Number;
                ok = number();
                if (ok) out.number = number_value(s_.substr(out.begin, i_ - out.begin));
        }
        out.end = i_;
        return ok;
    }

    bool object(std::size_t depth, Value& out) {
        if (depth > kMaxDepth) return false;
        ++i_;
        bool need_comma = false;  // a member was read and no comma yet
        for (;;) {
            if (!trivia() || i_ >= s_.size()) return false;
            const char c = s_[i_];
            // Accepted whether or not a comma came just before, which is what allows both an empty
            // object and a trailing comma.
            if (c == '}') {
                ++i_;
                return true;
            }
            if (c == ',') {
                if (!need_comma) return false;  // a leading or doubled comma
                // A member exists here, since `need_comma` is set only after one was read. The
                // offset is kept with the member the comma follows.
                out.members.back().comma = i_;
                ++i_;
                need_comma = false;
                continue;
            }
            if (need_comma || c != '"') return false;
            // The reference stays good through the nested read, which adds only inside this
            // member's value and never to this list.
            Member& m = out.members.emplace_back();
            m.key_begin = i_;
            if (!string(m.key) || !trivia() || i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            if (!trivia() || !value(depth, m.value)) return false;
            need_comma = true;
        }
    }

    bool array(std::size_t depth, Value& out) {
        if (depth > kMaxDepth) return false;
        ++i_;
        bool need_comma = false;
        for (;;) {
            if (!trivia() || i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == ']') {
                ++i_;
                return true;
            }
            if (c == ',') {
                if (!need_comma) return false;
                ++i_;
                need_comma = false;
                continue;
            }
            // The comma test comes first, so a missing comma adds no item.
            if (need_comma || !value(depth, out.items.emplace_back())) return false;
            need_comma = true;
        }
    }

    std::string_view s_;
    // A byte offset from the start of the text, byte order mark included, and so are the recorded
    // positions.
    std::size_t i_ = 0;
};

}  // namespace

// Gives null when no member has the key. The pointer leads into this value's own list, so it lasts
// only while that list is unchanged.
const Member* Value::last(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

std::optional<Value> read(std::string_view text) { return Reader(text).top(); }

}  // namespace vorlo::jsonc
