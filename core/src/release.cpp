/*
 * Verifies signed release manifests and computes the digest of a package file.
 * ReleaseManifest::verify parses the document strictly, writes it out again in canonical form,
 * reads and checks its fields, and then checks the signature over a domain prefix plus that
 * canonical text, using the trusted key named by the document's own iss. A ReleaseManifest is
 * returned only once every step has passed; otherwise the caller gets a SignError. sha256_file
 * takes no part in this and reports system errors instead.
 */
#include "core/release.hpp"

#include <cerrno>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/base64.hpp"
#include "base/fail.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "core/canonical.hpp"
#include "core/health_text.hpp"
#include "core/release_config.hpp"
#include "ipc/strict_json.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo {

using nlohmann::json;

std::string to_string(const SignError& e) {
    switch (e.kind) {
        case SignError::Kind::Malformed: return "malformed token or document";
        case SignError::Kind::UnknownIssuer: return "unknown issuer " + e.key_id;
        case SignError::Kind::BadSignature: return "bad signature";
        case SignError::Kind::Superseded: return "superseded by the active token";
    }
    return "malformed token or document";
}

namespace {

// In bytes, and tested before parsing, so an oversized document costs no parsing work.
constexpr std::size_t kMaxDocument = 65536;
constexpr std::uint64_t kMaxArtifactSize = 419430400;  // 400 MiB

// sodium_init returns 1 when the library is already set up, hence >= 0. The static runs it once,
// even with several threads arriving together.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// RFC 8032 decoding of a compressed point: y below the field prime, x = 0
// only with a clear sign bit, and (y^2 - 1) / (d y^2 + 1) a square. Small-order
// points decode; verification refuses them.
bool valid_point(const Ed25519PublicKey& k) {
    // y >= p = 2^255 - 19 (the low 255 bits).
    bool high = (k[31] & 0x7f) == 0x7f && k[0] >= 0xed;
    // The bytes are little-endian, so p is ed ff ... ff 7f. With a first byte of ec and the rest
    // equal, the value is p - 1, which is below p and passes.
    for (int i = 1; i < 31 && high; ++i) high = k[i] == 0xff;
    if (high) return false;
    // x = 0 happens for y = 1 and y = p - 1; with the sign bit set it has no
    // valid decoding.
    if (k[31] & 0x80) {
        // The sign bit is cleared in a copy so that y can be compared alone: 1 is 01 00 ... 00,
        // and p - 1 is ec ff ... ff 7f.
        Ed25519PublicKey y = k;
        y[31] &= 0x7f;
        bool one = y[0] == 0x01, minus_one = y[0] == 0xec;
        for (int i = 1; i < 31; ++i) {
            one = one && y[i] == 0;
            minus_one = minus_one && y[i] == 0xff;
        }
        one = one && y[31] == 0;
        minus_one = minus_one && y[31] == 0x7f;
        if (one || minus_one) return false;
    }
    // libsodium adds only points that decode onto the curve.
    if (!sodium_ready()) return false;
    // 01 followed by zeros encodes the neutral point. Adding it changes nothing, so the sum is
    // thrown away; the call is made for its return value, which tells whether k decodes.
    unsigned char identity[crypto_core_ed25519_BYTES] = {1};
    unsigned char sum[crypto_core_ed25519_BYTES];
    return crypto_core_ed25519_add(sum, k.data(), identity) == 0;
}

// ---- reading the document ----------------------------------------------

// A manifest nests two levels (the document and its artifacts); anything far
// deeper is refused while parsing, before the recursive canonical writer could
// run out of stack on a thread with a small one. A member named twice is
// refused too: the parsed value would keep only the last one.
constexpr strict_json::Limits kDocumentLimits{.max_depth = 32, .repeated_keys = false};

// Accepts whole numbers only: 1.0 is a float to the parser and is refused. The second test takes a
// non-negative value that is held as signed.
std::optional<std::uint64_t> as_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> as_i64(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    // The bound is tested before the cast, so a number above 2^63 - 1 is refused and doesn't turn
    // negative.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

bool read_text(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Null means the same as a missing member: success, with out left as it was.
bool read_optional_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    std::string s;
    if (!read_text(v, s)) return false;
    out = std::move(s);
    return true;
}

// A record is an object with exactly the listed members (optional ones may be
// missing) or an array of exactly its values in member order.
struct Member {
    const char* name;
    bool required;
    // Stores the value through a captured reference and returns false on a wrong type, so a list
    // of members must not outlive the record it fills.
    std::function<bool(const json&)> read;
};

// The order of the list is part of the format, because the array form has no names: an artifact
// without min_os is written as url, sha256, size, null. Inserting or moving a member changes how
// existing arrays are read.
bool read_record(const json& v, const std::vector<Member>& members) {
    if (v.is_array()) {
        if (v.size() != members.size()) return false;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].required && v[i].is_null()) return false;
            if (!members[i].read(v[i])) return false;
        }
        return true;
    }
    if (!v.is_object()) return false;
    // An unknown name fails the whole record, so a document with a new member is refused until the
    // member is listed.
    for (auto it = v.begin(); it != v.end(); ++it) {
        bool known = false;
        for (const auto& m : members) known = known || it.key() == m.name;
        if (!known) return false;
    }
    for (const auto& m : members) {
        auto it = v.find(m.name);
        // A missing optional member keeps the default its field was created with.
        if (it == v.end()) {
            if (m.required) return false;
            continue;
        }
        if (!m.read(*it)) return false;
    }
    return true;
}

// Fills a local artifact and moves it out only on success, so a failed read leaves out untouched.
// Null counts as no artifact.
bool read_artifact(const json& v, std::optional<Artifact>& out) {
    if (v.is_null()) return true;
    Artifact a;
    const std::vector<Member> members = {
        {"url", true, [&](const json& x) { return read_text(x, a.url); }},
        {"sha256", true, [&](const json& x) { return read_text(x, a.sha256); }},
        {"size", true,
         [&](const json& x) {
             auto n = as_u64(x);
             if (!n) return false;
             a.size = *n;
             return true;
         }},
        {"min_os", false, [&](const json& x) { return read_optional_text(x, a.min_os); }},
    };
    if (!read_record(v, members)) return false;
    out = std::move(a);
    return true;
}

// Checks types and number ranges only; what the values may be is tested in verify.
std::optional<ReleaseDoc> read_doc(const json& v) {
    ReleaseDoc d;
    const std::vector<Member> members = {
        {"v", true,
         [&](const json& x) {
             auto n = as_u64(x);
             // Tested before narrowing: 4294967297 would otherwise become 1 and pass as the
             // supported version.
             if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return false;
             d.v = static_cast<std::uint32_t>(*n);
             return true;
         }},
        {"iss", true, [&](const json& x) { return read_text(x, d.iss); }},
        {"updated_at", true,
         [&](const json& x) {
             auto n = as_i64(x);
             if (!n) return false;
             d.updated_at = *n;
             return true;
         }},
        {"version", true, [&](const json& x) { return read_text(x, d.version); }},
        {"notes_url", true, [&](const json& x) { return read_text(x, d.notes_url); }},
        {"pub_date", false, [&](const json& x) { return read_optional_text(x, d.pub_date); }},
        {"macos", false, [&](const json& x) { return read_artifact(x, d.macos); }},
        {"windows", false, [&](const json& x) { return read_artifact(x, d.windows); }},
        {"linux", false, [&](const json& x) { return read_artifact(x, d.linux_artifact); }},
    };
    if (!read_record(v, members)) return std::nullopt;
    return d;
}

// ---- field rules ---------------------------------------------------------

bool version_form_ok(std::string_view s) {
    auto parts = text::split(s, '.');
    if (parts.size() != 3) return false;
    for (auto p : parts) {
        if (p.empty() || p.size() > 5 || !text::all_ascii_digits(p)) return false;
    }
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The scheme is matched in lower case only, and so are the digest's 64 hex digits, which stand for
// 32 bytes. An empty package and one a byte over the limit are both refused.
bool artifact_ok(const Artifact& a) {
    if (!starts_with(a.url, "https://") && !starts_with(a.url, "file:///")) return false;
    for (std::size_t i = 0; i < a.url.size(); ++i) {
        if (text::white_space_len(a.url, i) > 0) return false;
    }
    if (a.sha256.size() != 64) return false;
    for (char c : a.sha256) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return a.size >= 1 && a.size <= kMaxArtifactSize;
}

}  // namespace

// ---- trusted keys --------------------------------------------------------

Result<TrustedKeys, SignError> TrustedKeys::production() {
    // Starts from an empty set, so the configured key is the only one in it. A key that can't be
    // read is an error, not an empty set.
    return with_hex(TrustedKeys{}, release_config::production_key_id, release_config::production_public_key_hex);
}

// Works on its own copy of the set and returns the extended one, so calls can be chained to add
// several keys.
Result<TrustedKeys, SignError> TrustedKeys::with_hex(TrustedKeys set, std::string_view key_id, std::string_view hex_text) {
    auto bytes = hex::decode(text::trim_unicode(hex_text));
    if (!bytes || bytes->size() != 32) return unexpected(SignError::malformed());
    Entry e;
    e.key_id = std::string(key_id);
    std::copy(bytes->begin(), bytes->end(), e.key.begin());
    if (!valid_point(e.key)) return unexpected(SignError::malformed());
    // A key with the same id is replaced, which keeps ids unique and lets find stop at its first
    // hit.
    std::erase_if(set.entries_, [&](const Entry& x) { return x.key_id == e.key_id; });
    set.entries_.push_back(std::move(e));
    return set;
}

// The pointer leads into entries_ and is valid only as long as the set lives unchanged.
const TrustedKeys::Entry* TrustedKeys::find(std::string_view key_id) const {
    for (const auto& e : entries_) {
        if (e.key_id == key_id) return &e;
    }
    return nullptr;
}

// ---- signing -------------------------------------------------------------

namespace signing {

// Expects the signature as 64 raw bytes, already decoded. An unknown issuer is reported before the
// signature is looked at.
Result<void, SignError> verify_signed(const TrustedKeys& keys, std::string_view key_id, std::string_view domain,
                                      std::string_view payload, std::string_view signature) {
    const TrustedKeys::Entry* entry = keys.find(key_id);
    if (!entry) return unexpected(SignError::unknown_issuer(std::string(key_id)));
    if (signature.size() != crypto_sign_BYTES || !sodium_ready()) return unexpected(SignError::bad_signature());
    std::string message;
    message.reserve(domain.size() + payload.size());
    // The signer must have put the same domain in front. This keeps a signature made for one
    // purpose from passing for another.
    message.append(domain).append(payload);
    // libsodium refuses a non-canonical S and small-order keys and R.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    entry->key.data()) != 0) {
        return unexpected(SignError::bad_signature());
    }
    return {};
}

// Trailing "=" signs are dropped first and the decoder is then told to allow none, so padded and
// unpadded signatures both work.
std::optional<std::string> b64url_decode(std::string_view t) {
    t = text::trim_unicode(t);
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    return base64::decode_url(t, base64::Padding::Forbidden);
}

std::string hex_encode(std::string_view bytes) { return hex::encode(bytes); }

}  // namespace signing

// ---- manifest ------------------------------------------------------------

Result<ReleaseManifest, SignError> ReleaseManifest::verify(std::string_view document, std::string_view signature,
                                                           const TrustedKeys& keys,
                                                           std::optional<std::int64_t> min_updated_at) {
    if (document.size() > kMaxDocument) return unexpected(SignError::malformed());
    auto value = strict_json::parse(document, kDocumentLimits);
    if (!value) return unexpected(SignError::malformed());
    std::string payload;
    // The signature covers this canonical text and not the bytes received, so a signer has to
    // produce exactly the same form.
    if (!canonical::write_value(payload, *value)) return unexpected(SignError::malformed());
    // The fields are read before the signature is checked because iss is needed to choose the key.
    // Nothing read here leaves the function unless the signature holds.
    auto doc = read_doc(*value);
    if (!doc) return unexpected(SignError::malformed());
    if (doc->v != 1) return unexpected(SignError::malformed());
    if (!version_form_ok(doc->version)) return unexpected(SignError::malformed());
    if (!starts_with(doc->notes_url, "https://")) return unexpected(SignError::malformed());
    // A platform without an artifact is skipped, so a manifest may name just some of them, or
    // none.
    for (const auto* a : {&doc->macos, &doc->windows, &doc->linux_artifact}) {
        if (*a && !artifact_ok(**a)) return unexpected(SignError::malformed());
    }
    auto sig = signing::b64url_decode(signature);
    if (!sig || sig->size() != 64) return unexpected(SignError::malformed());
    VORLO_TRY(signing::verify_signed(keys, doc->iss, release_config::domain_prefix, payload, *sig));
    // Equal counts as superseded: with a minimum of 1000, 1000 is refused and 1001 passes. Coming
    // after the signature check, this error is given only for a document that was properly signed.
    if (min_updated_at && doc->updated_at <= *min_updated_at) return unexpected(SignError::superseded());
    return ReleaseManifest{std::move(*doc)};
}

// If the versions can't be compared the answer is false, the same as for an equal or older one.
bool ReleaseManifest::is_newer_than(std::string_view version) const {
    auto c = health::compare_versions(doc.version, version);
    return c && *c == std::strong_ordering::greater;
}

// ---- package digest ------------------------------------------------------

namespace release {

// Reads in pieces of 1 MiB, so memory use doesn't grow with the package. Any read error discards
// the partial hash and is returned as an errno value.
Result<std::string, std::error_code> sha256_file(const std::string& path) {
    auto opened = os::open_regular_file(path);
    if (!opened) return unexpected(std::error_code(opened.error().err, std::generic_category()));
    Sha256Stream hash;
    std::vector<char> buf(1048576);
    for (;;) {
        auto n = os::read_some(opened->get(), buf.data(), buf.size());
        if (!n) return unexpected(std::error_code(n.error().err, std::generic_category()));
        if (*n == 0) break;
        // A read may return less than the buffer holds, so only the first n bytes are hashed; the
        // rest is left over from earlier rounds.
        hash.update(std::string_view(buf.data(), *n));
    }
    return hash.final_hex();
}

}  // namespace release
}  // namespace vorlo
