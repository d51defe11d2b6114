#pragma once
// Keeps key material out of the engine's log lines: every known secret value
// becomes "<redacted>", and password-like fields are masked even when unknown.
#include <string>
#include <string_view>
#include <vector>

#include "exit/secret.hpp"

namespace vorlo {

class Redactor {
public:
    Redactor() = default;
    // Values are replaced in the order given; empty ones are skipped.
    explicit Redactor(std::vector<Secret> secrets) : secrets_(std::move(secrets)) {}

    // Known values first, then the field masking. Safe to call from several
    // threads at once.
    std::string redact(std::string_view line) const;

    const std::vector<Secret>& secrets() const { return secrets_; }

private:
    std::vector<Secret> secrets_;
};

// Hides the known secret values of a byte stream that arrives in pieces,
// before it is cut into lines or trimmed: a value split across two pieces, or
// holding a line feed or trailing blanks, is still hidden whole. At each
// position the first value (in the order given) that starts there is
// replaced. Between pieces it holds back only a tail that begins some value
// (so less than one value's length), wiped when it goes.
class StreamRedactor {
public:
    explicit StreamRedactor(const std::vector<Secret>& secrets);
    StreamRedactor(const StreamRedactor&) = delete;
    StreamRedactor& operator=(const StreamRedactor&) = delete;
    ~StreamRedactor();

    // The hidden form of everything so far that no later byte can change.
    std::string feed(std::string_view piece);
    // The rest, at the end of the stream.
    std::string finish();

private:
    // Appends the hidden form of `text` up to where a value may still be
    // arriving (nowhere `at_end`); the length used.
    std::size_t scan(std::string_view text, bool at_end, std::string& out) const;

    std::vector<Secret> values_;
    std::string tail_;
};

namespace redact {

inline constexpr std::string_view kRedacted = "<redacted>";

// Masks the JSON members "password", "private_key", "pre_shared_key", "uuid",
// "username" and the key=value forms pw=, obfspw=, password=, uuid=.
std::string redact_json_fields(std::string_view text);

// Masks the value after every occurrence of `needle`: a JSON string value after
// `"key"` and a colon (json_form), or the run up to the next separator or
// white space after `key=`.
std::string mask_after(std::string_view text, std::string_view needle, bool json_form);

}  // namespace redact
}  // namespace vorlo
