/*
 * Removes secrets from text before it is shown. Redactor handles a complete line: it replaces
 * known secret values, then masks whatever follows known field names, which also catches values it
 * was never told about. StreamRedactor handles text that arrives in pieces and replaces known
 * values only; it holds back a possible start of a secret between calls, so feed must be followed
 * by finish to get the remainder.
 */
#include "exit/redact.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace vorlo {

namespace {

// With `json` set the needle is a quoted key and the value is the string after its colon;
// otherwise the value starts right after the needle and runs to a separator.
struct Field {
    std::string_view needle;
    bool json;
};

// Needles match anywhere in the text, so "pw=" also hits inside "obfspw=".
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
        // The search resumes after the match in the old text, so the inserted marker is never
        // searched.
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
    // Empty secrets must be skipped: find would report an empty value at the same position forever
    // and replace_all would not end.
    for (const Secret& s : secrets_)
        if (!s.empty()) replace_all(text, s.expose());
    return redact::redact_json_fields(text);
}

// ---- stream redaction ------------------------------------------------------

StreamRedactor::StreamRedactor(const std::vector<Secret>& secrets) {
    // Empty values are left out because scan would match them without moving forward.
    for (const Secret& s : secrets)
        if (!s.empty()) values_.push_back(s);
}

// The tail may hold the first part of a secret.
StreamRedactor::~StreamRedactor() { wipe_string(tail_); }

// Writes redacted text to `out` and returns how many bytes of `text` are settled. With the secret
// "abcd" and the text "xab" it writes "x" and returns 1, leaving "ab" for the next call. With
// `at_end` set nothing is held back.
std::size_t StreamRedactor::scan(std::string_view text, bool at_end, std::string& out) const {
    std::size_t i = 0;
    while (i < text.size()) {
        std::string_view rest = text.substr(i);
        bool hidden = false;
        for (const Secret& s : values_) {
            std::string_view value = s.expose();
            if (rest.substr(0, value.size()) == value) {
                out += redact::kRedacted;
                i += value.size();
                hidden = true;
                break;
            }
            // The start of this value, the rest of which may still come.
            if (!at_end && rest.size() < value.size() && value.substr(0, rest.size()) == rest) return i;
        }
        if (!hidden) out.push_back(text[i++]);
    }
    return i;
}

std::string StreamRedactor::feed(std::string_view piece) {
    std::string text = std::move(tail_);
    text.append(piece);
    std::string out;
    std::size_t used = scan(text, false, out);
    // The unsettled bytes must be copied out before `text` is wiped.
    tail_.assign(text, used, std::string::npos);
    wipe_string(text);
    return out;
}

std::string StreamRedactor::finish() {
    std::string out;
    // No more text can complete a held start, so it is written out as ordinary text.
    scan(tail_, true, out);
    wipe_string(tail_);
    tail_.clear();
    return out;
}

namespace redact {

std::string redact_json_fields(std::string_view text) {
    std::string cur(text);
    // Each pass works on the output of the one before.
    for (const Field& f : kFields) cur = mask_after(cur, f.needle, f.json);
    return cur;
}

// Copies the text and puts the marker in place of each value that follows `needle`. In the plain
// form "pw=abc&x=1" keeps "pw=" and "&x=1", and only "abc" is replaced.
std::string mask_after(std::string_view text, std::string_view needle, bool json_form) {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (true) {
        // An empty needle would match without advancing, so it ends the loop at once.
        size_t hit = needle.empty() ? std::string_view::npos : text.find(needle, from);
        if (hit == std::string_view::npos) break;
        size_t after = hit + needle.size();
        if (json_form) {
            size_t i = text::skip_white_space(text, after);
            // Without a colon this is not a key, so it is copied unchanged and the search goes on
            // behind it.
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
            // A backslash skips the character after it, so an escaped quote does not end the
            // value. The skip can step past the end of the text, which is why the test below uses
            // >=.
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
            // An empty value gets no marker, since there is nothing to hide.
            if (j > after) out += kRedacted;
            from = j;
        }
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace redact
}  // namespace vorlo
