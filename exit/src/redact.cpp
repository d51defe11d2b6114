#include "exit/redact.hpp"

#include <array>

#include "base/text.hpp"

namespace vorlo {

namespace {

struct Field {
    std::string_view needle;
    bool json;
};

constexpr std::array<Field, 9> kFields{{
    {"\"password\"", true},
    {"\"private_key\"", true},
    {"\"pre_shared_key\"", true},
    {"\"uuid\"", true},
    {"\"username\"", true},
    {"pw=", false},
    {"obfspw=", false},
    {"password=", false},
    {"uuid=", false},
}};

bool ends_value(std::string_view s, size_t i) {
    char c = s[i];
    return c == '&' || c == ',' || c == '|' || text::white_space_len(s, i) > 0;
}

// Replaces every occurrence of `value` in `text`, left to right, without
// overlaps. Copies only when the value occurs.
void replace_all(std::string& text, std::string_view value) {
    size_t pos = text.find(value);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (pos != std::string::npos) {
        out.append(text, from, pos - from);
        out += redact::kRedacted;
        from = pos + value.size();
        pos = text.find(value, from);
    }
    out.append(text, from, std::string::npos);
    // The previous text still held the secret.
    wipe_string(text);
    text = std::move(out);
}

}  // namespace

std::string Redactor::redact(std::string_view line) const {
    std::string text(line);
    for (const Secret& s : secrets_)
        if (!s.empty()) replace_all(text, s.expose());
    return redact::redact_json_fields(text);
}

namespace redact {

std::string redact_json_fields(std::string_view text) {
    std::string cur(text);
    for (const Field& f : kFields) cur = mask_after(cur, f.needle, f.json);
    return cur;
}

std::string mask_after(std::string_view text, std::string_view needle, bool json_form) {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (true) {
        size_t hit = needle.empty() ? std::string_view::npos : text.find(needle, from);
        if (hit == std::string_view::npos) break;
        size_t after = hit + needle.size();
        if (json_form) {
            size_t i = text::skip_white_space(text, after);
            if (i >= text.size() || text[i] != ':') {
                out.append(text.substr(from, after - from));
                from = after;
                continue;
            }
            i = text::skip_white_space(text, i + 1);
            if (i >= text.size() || text[i] != '"') {
                out.append(text.substr(from, after - from));
                from = after;
                continue;
            }
            // The value runs to the next unescaped quote.
            size_t open = i;
            size_t j = open + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            out.append(text.substr(from, open + 1 - from));
            out += kRedacted;
            if (j >= text.size()) return out;  // unterminated: the rest is dropped
            from = j;                          // the closing quote is kept
        } else {
            size_t j = after;
            while (j < text.size() && !ends_value(text, j)) ++j;
            out.append(text.substr(from, after - from));
            if (j > after) out += kRedacted;
            from = j;
        }
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace redact
}  // namespace vorlo
