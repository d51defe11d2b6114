// The old text form of property lists, which libplist does not read.
#include <cstdint>

#include "base/hex.hpp"
#include "base/plist.hpp"
#include "base/text.hpp"
#include "plist_dict.hpp"

namespace vorlo::plist {

namespace {

constexpr const char* kInvalid = "PLIST_TEXT_INVALID";

// Characters a string may hold without quotes. A space, a comma or any byte above 0x7f ends the
// word.
bool unquoted_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Encodes one code point, six bits to each continuation byte: U+00E9 gives C3 A9, U+20AC gives E2
// 82 AC. It does not reject surrogates; quoted() joins or refuses them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Recursive-descent reader with one cursor, i_, moving forward over s_. value() picks a method by
// the first character, and dict() and array() call value() again one level deeper. Methods
// returning bool give false on failure, which ends the whole parse; document() then reports what
// fail() left in code_.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    Result<Value> document() {
        if (s_.substr(0, 3) == "\xef\xbb\xbf") i_ = 3;
        if (!skip()) return err(kInvalid);
        Value v;
        if (!value(1, v)) return err(code_);
        // Only white space and comments may follow the value, so "a b" is refused.
        if (!skip() || i_ != s_.size()) return err(kInvalid);
        return v;
    }

private:
    // Returns false so that callers can record the code and leave in one statement.
    bool fail(const char* code = kInvalid) {
        code_ = code;
        return false;
    }

    // White space and comments; false for a comment that never ends.
    bool skip() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (text::is_ascii_space(c)) {
                ++i_;
            } else if (s_.substr(i_, 2) == "//") {
                const size_t nl = s_.find('\n', i_);
                i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
            } else if (s_.substr(i_, 2) == "/*") {
                const size_t end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) return false;
                i_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // Skips to the next token; false at the end of the text.
    bool next() { return skip() && i_ < s_.size(); }

    bool value(int depth, Value& out) {
        // Bounds the recursion through dict() and array(), and with it the stack used by hostile
        // nesting. The top value has depth 1.
        if (depth > kMaxDepth) return fail("PLIST_TOO_DEEP");
        if (!next()) return fail();
        const char c = s_[i_];
        if (c == '{') return dict(depth, out);
        if (c == '(') return array(depth, out);
        if (c == '<') return data(out);
        // Everything else is read as a string, numbers included: 12 becomes the string "12".
        std::string str;
        if (!string(str)) return false;
        out = Value(std::move(str));
        return true;
    }

    // Called with i_ on the opening brace; on success i_ stands just past the closing one.
    bool dict(int depth, Value& out) {
        ++i_;  // '{'
        Dict entries;
        EntryIndex index;
        for (;;) {
            if (!next()) return fail();
            if (s_[i_] == '}') {
                ++i_;
                break;
            }
            std::string key;
            if (!string(key)) return false;
            if (!next() || s_[i_] != '=') return fail();
            ++i_;
            Value v;
            if (!value(depth + 1, v)) return false;
            // A repeated key is no error here: {a=1;a=2;} gives one entry holding "2".
            set_entry(entries, index, std::move(key), std::move(v));
            if (!next()) return fail();
            if (s_[i_] == ';') {
                ++i_;
            } else if (s_[i_] != '}') {
                return fail();  // entries are separated by ";", the last one may go without
            }
        }
        out = Value(std::move(entries));
        return true;
    }

    bool array(int depth, Value& out) {
        ++i_;  // '('
        Array items;
        for (;;) {
            if (!next()) return fail();
            // Tested at the start of each round, so "()" is an empty array and a comma may trail,
            // as in "(a,)". In "(,)" the comma reaches string(), which refuses it.
            if (s_[i_] == ')') {
                ++i_;
                break;
            }
            Value v;
            if (!value(depth + 1, v)) return false;
            items.push_back(std::move(v));
            if (!next()) return fail();
            if (s_[i_] == ',') {
                ++i_;
            } else if (s_[i_] != ')') {
                return fail();
            }
        }
        out = Value(std::move(items));
        return true;
    }

    bool data(Value& out) {
        ++i_;  // '<'
        std::string digits;
        for (;; ++i_) {
            if (i_ >= s_.size()) return fail();
            const char c = s_[i_];
            if (c == '>') break;
            // Spaces may fall anywhere, even between the two digits of a byte. Comments are not
            // skipped inside data: a "/" is no hex digit and fails.
            if (text::is_ascii_space(c)) continue;
            if (hex::digit_value(c) < 0) return fail();
            digits += c;
        }
        ++i_;  // '>'
        auto bytes = hex::decode(digits);
        if (!bytes) return fail();  // an odd number of digits
        out = Value(Data{std::move(*bytes)});
        return true;
    }

    // Reads a key or a string value. The caller must have called next() first, since s_[i_] is
    // read without a bounds check.
    bool string(std::string& out) {
        const char c = s_[i_];
        if (c == '"' || c == '\'') return quoted(c, out);
        const size_t start = i_;
        while (i_ < s_.size() && unquoted_char(s_[i_])) ++i_;
        if (i_ == start) return fail();
        out.assign(s_.substr(start, i_ - start));
        return true;
    }

    // Works on raw bytes, so comment marks and line breaks inside the quotes are kept as text. The
    // other quote character needs no escape.
    bool quoted(char quote, std::string& out) {
        ++i_;
        std::uint32_t high = 0;  // a high surrogate waiting for its low half
        for (;;) {
            if (i_ >= s_.size()) return fail();
            const char c = s_[i_++];
            if (c == quote) break;
            if (c != '\\') {
                // A high surrogate must be followed directly by the escape for its low half;
                // ordinary text in between is refused.
                if (high) return fail();
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return fail();
            const char e = s_[i_++];
            std::uint32_t cp = 0;
            if (e == 'U') {
                int n = 0;
                // Takes one to four hex digits and stops at the first other character, so \U41
                // followed by a space gives "A" and then the space.
                while (n < 4 && i_ < s_.size() && hex::digit_value(s_[i_]) >= 0) {
                    cp = cp * 16 + static_cast<std::uint32_t>(hex::digit_value(s_[i_++]));
                    ++n;
                }
                if (n == 0) return fail();
                if (cp >= 0xd800 && cp < 0xdc00) {
                    if (high) return fail();
                    high = cp;
                    continue;
                }
                if (cp >= 0xdc00 && cp < 0xe000) {
                    if (!high) return fail();
                    // Joins the two halves: \UD83D\UDE00 gives 0x10000 + (0x3d << 10) + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((high - 0xd800) << 10) + (cp - 0xdc00);
                    high = 0;
                }
            } else if (e >= '0' && e <= '7') {
                cp = static_cast<std::uint32_t>(e - '0');
                // At most three digits in all: \1012 reads 101, which is "A", and leaves the 2 as
                // ordinary text.
                for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n)
                    cp = cp * 8 + static_cast<std::uint32_t>(s_[i_++] - '0');
                // Above 0177 an octal escape names a byte of the NeXTSTEP
                // character set, which is not read here.
                if (cp > 0177) return fail();
            } else {
                switch (e) {
                    case 'a': cp = '\a'; break;
                    case 'b': cp = '\b'; break;
                    case 'f': cp = '\f'; break;
                    case 'n': cp = '\n'; break;
                    case 'r': cp = '\r'; break;
                    case 't': cp = '\t'; break;
                    case 'v': cp = '\v'; break;
                    default:
                        // \\, \", \' and any other character stand for themselves
                        // (the bytes of a multi-byte character follow as they are).
                        if (high) return fail();
                        out += e;
                        continue;
                }
            }
            // A low half has cleared high by now, so a value still waiting means that this escape
            // was not its partner.
            if (high) return fail();
            append_utf8(out, cp);
        }
        // The closing quote came while a high surrogate was still waiting.
        if (high) return fail();
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
    const char* code_ = kInvalid;
};

}  // namespace

// Checks the encoding once for the whole input, so the reader can copy bytes above 0x7f without
// looking at them again.
Result<Value> parse_text(std::string_view text) {
    if (!text::valid_utf8(text)) return err(kInvalid);
    return Reader(text).document();
}

}  // namespace vorlo::plist
