#pragma once
// Signed release manifests: the document records, the ordered verification,
// the version comparison, the package digest and the trusted signing keys.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace vorlo {

struct SignError {
    enum class Kind { Malformed, UnknownIssuer, BadSignature, Superseded };
    Kind kind = Kind::Malformed;
    std::string key_id;  // UnknownIssuer only

    static SignError malformed() { return {Kind::Malformed, {}}; }
    static SignError unknown_issuer(std::string id) { return {Kind::UnknownIssuer, std::move(id)}; }
    static SignError bad_signature() { return {Kind::BadSignature, {}}; }
    static SignError superseded() { return {Kind::Superseded, {}}; }

    bool operator==(const SignError&) const = default;
};

// "malformed token or document", "unknown issuer <id>", "bad signature",
// "superseded by the active token".
std::string to_string(const SignError& e);

struct Artifact {
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::string> min_os;

    bool operator==(const Artifact&) const = default;
};

struct ReleaseDoc {
    std::uint32_t v = 0;
    std::string iss;
    std::int64_t updated_at = 0;
    std::string version;
    std::string notes_url;
    std::optional<std::string> pub_date;
    std::optional<Artifact> macos;
    std::optional<Artifact> windows;
    std::optional<Artifact> linux_artifact;  // JSON key "linux"

    bool operator==(const ReleaseDoc&) const = default;
};

using Ed25519PublicKey = std::array<unsigned char, 32>;

class TrustedKeys {
public:
    struct Entry {
        std::string key_id;
        Ed25519PublicKey key{};
    };

    // The built-in release signer.
    static Result<TrustedKeys, SignError> production();
    // Adds (or replaces, moving it to the end) the entry for `key_id`. The hex
    // text is trimmed; anything but 32 bytes forming a valid compressed
    // Ed25519 point is Malformed.
    static Result<TrustedKeys, SignError> with_hex(TrustedKeys set, std::string_view key_id, std::string_view hex);

    const Entry* find(std::string_view key_id) const;
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

struct ReleaseManifest {
    ReleaseDoc doc;

    // Size, JSON form, every field, the signature by a trusted key and, when
    // `min_updated_at` is given, that the document is newer than it.
    static Result<ReleaseManifest, SignError> verify(std::string_view document, std::string_view signature,
                                                     const TrustedKeys& keys,
                                                     std::optional<std::int64_t> min_updated_at);

    // True only when the manifest's version compares greater than `version`.
    bool is_newer_than(std::string_view version) const;
};

namespace release {
// SHA-256 of the file's contents as 64 lower-case hex digits, or the error of
// opening or reading it.
Result<std::string, std::error_code> sha256_file(const std::string& path);
// A key list as the fixture runs of the daemon and the app take it from
// VASTEL_RELEASE_PUBKEYS: "id:hex" entries split at ",", blanks around each
// part trimmed, empty pieces skipped, a repeated id replacing the earlier
// key. Nothing when any entry lacks ":" or holds no valid key; an empty set
// for only blanks and commas.
std::optional<TrustedKeys> keys_from_list(std::string_view value);
}  // namespace release

namespace signing {
// Strict Ed25519 over `domain` followed by `payload` with the key named
// `key_id`; `signature` must be 64 bytes.
Result<void, SignError> verify_signed(const TrustedKeys& keys, std::string_view key_id, std::string_view domain,
                                      std::string_view payload, std::string_view signature);
// Trimmed, trailing "=" removed, URL-safe alphabet without padding.
std::optional<std::string> b64url_decode(std::string_view text);
std::string hex_encode(std::string_view bytes);
}  // namespace signing

}  // namespace vorlo
