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
