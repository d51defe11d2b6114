/*
 * Checks the path a release manifest takes from raw text to an accepted value: size and JSON
 * limits, member rules, issuer lookup, Ed25519 signature over a domain prefix plus the canonical
 * form, then the age check against an active timestamp. Most tests build one base document, sign
 * it with a fresh key pair and compare the outcome as text, so a table row names a single expected
 * string. The rest cover the layers beneath: strict signature checking, the ordered key set,
 * base64url and hex, file hashing, and the parser for a comma-separated key list. No state is
 * shared between tests apart from constant text.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "core/canonical.hpp"
#include "core/release.hpp"
#include "core/release_config.hpp"
#include "os/thread.hpp"
#include "testing/release_signer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/files.hpp"

using namespace vorlo;
using nlohmann::json;

namespace {

using vorlo::testing::KeyPair;

// The default id equals "iss" in base_doc(). If the two drift apart, tests that expect "ok" or
// "bad signature" end in "unknown issuer" instead, because the key is looked up before the
// signature is checked.
TrustedKeys keys_for(const KeyPair& kp, const std::string& id = "test-key1") { return kp.keys(id); }

// Returns a fresh value per call, so a test can edit it freely. The literals matter elsewhere:
// tests search the dumped text for "1.4.0", "2026-12-01", the "size" member and "min_os":"13.0",
// and Superseded counts from 1765000000. "windows" is null and "linux" is missing on purpose,
// which gives both ways of leaving an artifact out.
json base_doc() {
    return json::parse(R"({
        "v": 1, "iss": "test-key1", "updated_at": 1765000000, "version": "1.4.0",
        "notes_url": "https://vorlo.example/notes/1.4.0", "pub_date": "2026-12-01",
        "macos": {"url": "https://vorlo.example/Vorlo-1.4.0.pkg",
                  "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                  "size": 1048576, "min_os": "13.0"},
        "windows": null
    })");
}

// Folds success and failure into one string, so a table can hold "ok" and error texts in the same
// column and a failed comparison prints the reason.
std::string err_text(const Result<ReleaseManifest, SignError>& r) { return r.ok() ? "ok" : to_string(r.error()); }

// Size, syntax, member and signature-format refusals share this one text. A row therefore cannot
// show which rule refused it, which is why a row should break just one rule at a time.
const std::string kMalformed = "malformed token or document";

}  // namespace

// Covers the accepting path and what the signature is bound to: the parsed values, not the bytes
// they were written in.
TEST(ReleaseManifest, SignedDocumentVerifies) {
    KeyPair kp;
    auto keys = keys_for(kp);
    const std::string doc = base_doc().dump();
    // The last argument is the timestamp of the manifest already active; nullopt means there is
    // none, so the age check cannot refuse.
    auto r = ReleaseManifest::verify(doc, kp.sign(doc), keys, std::nullopt);
    ASSERT_TRUE(r.ok()) << err_text(r);
    EXPECT_EQ(r->doc.version, "1.4.0");
    EXPECT_EQ(r->doc.updated_at, 1765000000);
    ASSERT_TRUE(r->doc.macos.has_value());
    EXPECT_EQ(r->doc.macos->size, 1048576u);
    EXPECT_EQ(r->doc.macos->min_os, "13.0");
    // A null member and a missing member both come out as an empty optional: "windows" is null in
    // the document, "linux" is not there.
    EXPECT_FALSE(r->doc.windows.has_value());
    EXPECT_FALSE(r->doc.linux_artifact.has_value());

    // Spacing, line breaks and member order do not matter; values do.
    const std::string sig = kp.sign(doc);
    // Same values as base_doc() in another order with extra white space, checked against the
    // signature made for the compact text. It passes only if verification rebuilds the canonical
    // form before checking.
    const std::string respaced =
        "\n{ \"windows\" : null ,\"version\":\"1.4.0\",\n\t\"v\":1, \"updated_at\":1765000000,"
        "\"pub_date\":\"2026-12-01\",\"notes_url\":\"https://vorlo.example/notes/1.4.0\",\"macos\":{\"size\":1048576,"
        "\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"min_os\":\"13.0\","
        "\"url\":\"https://vorlo.example/Vorlo-1.4.0.pkg\"},\"iss\":\"test-key1\"}  \n";
    EXPECT_TRUE(ReleaseManifest::verify(respaced, sig, keys, std::nullopt).ok());
    // The new date is still well formed, so the document gets through the member checks and fails
    // at the signature, which was made for the old date.
    json changed = base_doc();
    changed["pub_date"] = "2026-12-02";
    EXPECT_EQ(err_text(ReleaseManifest::verify(changed.dump(), sig, keys, std::nullopt)), "bad signature");
}

// Each case edits the base document; the edited document is signed properly,
// so the refusal comes from the step under test.
TEST(ReleaseManifest, EachStepRefuses) {
    // The edit receives the whole document by reference, so a row may change one member or replace
    // the document with an array or a string.
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        std::string want;  // "ok" or the error text
    };
    // Gives a reference into the document being edited, not a copy, so assigning through it
    // changes what will be signed.
    auto art = [](json& d) -> json& { return d["macos"]; };
    // Limits are tested on both sides. A size of 419430400 is 400 * 1048576 and passes, one byte
    // more is refused. A version part may have five digits but not six, and leading zeros are
    // fine. updated_at is signed, so -5 passes, while 9223372036854775808 is 2^63, one above the
    // largest 64-bit signed value. A null is accepted where a member is optional and refused where
    // it is required. Objects may also be written as arrays, but then the length must be exact:
    // four for an artifact, nine for the document.
    const Case cases[] = {
        {"v 2", [](json& d) { d["v"] = 2; }, kMalformed},
        {"v as text", [](json& d) { d["v"] = "1"; }, kMalformed},
        {"v negative", [](json& d) { d["v"] = -1; }, kMalformed},
        {"extra member", [](json& d) { d["channel"] = "beta"; }, kMalformed},
        {"extra artifact member", [&](json& d) { art(d)["arch"] = "arm64"; }, kMalformed},
        {"missing iss", [](json& d) { d.erase("iss"); }, kMalformed},
        {"iss null", [](json& d) { d["iss"] = nullptr; }, kMalformed},
        {"artifact url null", [&](json& d) { art(d)["url"] = nullptr; }, kMalformed},
        {"artifact null is absent", [](json& d) { d["macos"] = nullptr; }, "ok"},
        {"min_os null", [&](json& d) { art(d)["min_os"] = nullptr; }, "ok"},
        {"artifact an array of four",
         [&](json& d) { json m = art(d); d["macos"] = json::array({m["url"], m["sha256"], m["size"], nullptr}); }, "ok"},
        {"missing notes_url", [](json& d) { d.erase("notes_url"); }, kMalformed},
        {"missing artifact size", [&](json& d) { art(d).erase("size"); }, kMalformed},
        {"optional members absent", [](json& d) { d.erase("pub_date"); d.erase("windows"); d.erase("macos"); }, "ok"},
        {"pub_date null, linux given", [&](json& d) { d["pub_date"] = nullptr; d["linux"] = art(d); }, "ok"},
        {"pub_date a number", [](json& d) { d["pub_date"] = 5; }, kMalformed},
        {"updated_at negative", [](json& d) { d["updated_at"] = -5; }, "ok"},
        {"updated_at above i64", [](json& d) { d["updated_at"] = 9223372036854775808ull; }, kMalformed},
        {"version leading zeros", [](json& d) { d["version"] = "01.02.003"; }, "ok"},
        {"version 99999", [](json& d) { d["version"] = "99999.0.0"; }, "ok"},
        {"version two parts", [](json& d) { d["version"] = "1.2"; }, kMalformed},
        {"version four parts", [](json& d) { d["version"] = "1.2.3.4"; }, kMalformed},
        {"version empty part", [](json& d) { d["version"] = "1..3"; }, kMalformed},
        {"version six digits", [](json& d) { d["version"] = "123456.0.0"; }, kMalformed},
        {"version letter", [](json& d) { d["version"] = "1.2.x"; }, kMalformed},
        {"version v prefix", [](json& d) { d["version"] = "v1.2.3"; }, kMalformed},
        {"version pre-release", [](json& d) { d["version"] = "1.2.3-beta"; }, kMalformed},
        {"notes over http", [](json& d) { d["notes_url"] = "http://vorlo.example/n"; }, kMalformed},
        {"notes capital scheme", [](json& d) { d["notes_url"] = "HTTPS://vorlo.example/n"; }, kMalformed},
        {"url file", [&](json& d) { art(d)["url"] = "file:///Users/u/Vorlo.pkg"; }, "ok"},
        {"url file with host", [&](json& d) { art(d)["url"] = "file://host/Vorlo.pkg"; }, kMalformed},
        {"url http", [&](json& d) { art(d)["url"] = "http://vorlo.example/Vorlo.pkg"; }, kMalformed},
        {"url with space", [&](json& d) { art(d)["url"] = "https://vorlo.example/Vorlo 1.pkg"; }, kMalformed},
        {"url with tab", [&](json& d) { art(d)["url"] = "https://vorlo.example/\tVorlo.pkg"; }, kMalformed},
        {"url with no-break space", [&](json& d) { art(d)["url"] = "https://vorlo.example/\xc2\xa0x"; }, kMalformed},
        {"url with ideographic space", [&](json& d) { art(d)["url"] = "https://vorlo.example/\xe3\x80\x80x"; }, kMalformed},
        {"url trailing newline", [&](json& d) { art(d)["url"] = "https://vorlo.example/x\n"; }, kMalformed},
        {"url in later artifact", [&](json& d) { d["linux"] = art(d); d["linux"]["url"] = "ftp://x/y"; }, kMalformed},
        {"sha256 upper case", [&](json& d) { art(d)["sha256"] = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"; }, kMalformed},
        {"sha256 63 digits", [&](json& d) { art(d)["sha256"] = std::string(63, 'a'); }, kMalformed},
        {"sha256 65 digits", [&](json& d) { art(d)["sha256"] = std::string(65, 'a'); }, kMalformed},
        {"sha256 non-hex", [&](json& d) { art(d)["sha256"] = std::string(63, 'a') + "g"; }, kMalformed},
        {"size 0", [&](json& d) { art(d)["size"] = 0; }, kMalformed},
        {"size 1", [&](json& d) { art(d)["size"] = 1; }, "ok"},
        {"size 400 MiB", [&](json& d) { art(d)["size"] = 419430400; }, "ok"},
        {"size above 400 MiB", [&](json& d) { art(d)["size"] = 419430401; }, kMalformed},
        {"size as text", [&](json& d) { art(d)["size"] = "1"; }, kMalformed},
        {"artifact not an object", [](json& d) { d["windows"] = "none"; }, kMalformed},
        {"unknown issuer", [](json& d) { d["iss"] = "someone-x"; }, "unknown issuer someone-x"},
        {"document an array of nine",
         [](json& d) {
             // Taken as a copy, so the values stay usable while d itself is being replaced by an
             // array.
             json m = d["macos"];
             // The seventh slot holds an artifact as an array and the ninth holds one as an
             // object, which shows that the two spellings can be mixed within one document.
             // Optional slots still have to be filled with null, since leaving one off changes the
             // length and is refused in a later row.
             d = json::array({1, "test-key1", 7, "1.2.3", "https://x/n", nullptr,
                              json::array({m["url"], m["sha256"], m["size"], nullptr}), nullptr, m});
         },
         "ok"},
        {"document array with iss null",
         [](json& d) { d = json::array({1, nullptr, 7, "1.2.3", "https://x/n", nullptr, nullptr, nullptr, nullptr}); },
         kMalformed},
        {"document an array of eight", [](json& d) { d = json::array({1, "test-key1", 7, "1.2.3", "https://x/n", nullptr, nullptr, nullptr}); }, kMalformed},
        {"artifact an array of three", [&](json& d) { json m = art(d); d["macos"] = json::array({m["url"], m["sha256"], m["size"]}); }, kMalformed},
        {"document a string", [](json& d) { d = "release"; }, kMalformed},
    };
    KeyPair kp;
    auto keys = keys_for(kp);
    for (const auto& c : cases) {
        json d = base_doc();
        c.edit(d);
        // The same text is signed and verified, so a row can fail only because of its edit and not
        // because the signature belongs to something else.
        const std::string text = d.dump();
        EXPECT_EQ(err_text(ReleaseManifest::verify(text, kp.sign(text), keys, std::nullopt)), c.want) << c.what;
    }
}

// Works on the text itself, for faults that a parsed json value cannot carry, such as repeated
// members, trailing bytes or the spelling of a number.
TEST(ReleaseManifest, TextLevelRefusals) {
    KeyPair kp;
    auto keys = keys_for(kp);
    const std::string good = base_doc().dump();
    // One signature serves the whole table, and it belongs to the unedited document. Rows that
    // expect the malformed text therefore also show that reading fails before the signature is
    // looked at.
    const std::string sig = kp.sign(good);
    struct Case {
        const char* what;
        std::string text;
        std::string want;
    };
    // Fills up with spaces to exactly 65536 bytes, the largest accepted size. Trailing spaces do
    // not change the value, so the signature still holds; one more space makes the text too long.
    std::string padded = good + std::string(65536 - good.size(), ' ');
    // Goes in front of the document with its opening brace cut off, giving {"v":1,"iss":... and a
    // second "v":1 further on. Both copies carry the same value, so only a check for repeated
    // names can refuse it.
    const std::string one_int = R"({"v":1,)";
    // In the repeated "size" row the signed value comes last: 5, then 1048576. A reader that kept
    // the last copy would see the signed document and accept it. In the tampered row the first
    // "1.4.0" is the one in the macOS package URL, because dump() sorts members by name and
    // "macos" comes before "version"; the result is still well formed and so reaches the signature
    // check.
    const Case cases[] = {
        {"exactly 65536 bytes", padded, "ok"},
        {"65537 bytes", padded + " ", kMalformed},
        {"trailing garbage", good + "x", kMalformed},
        {"two values", good + good, kMalformed},
        // The signature covers the canonical form of the value read, so
        // bytes a reader stopped at a NUL for would pass unseen.
        {"a NUL and more after the value", good + std::string(1, '\0') + "junk", kMalformed},
        {"a NUL after the value", good + std::string(1, '\0'), kMalformed},
        {"not JSON", "{v:1}", kMalformed},
        {"v as 1.0", std::string(good).replace(good.find("\"v\":1"), 5, "\"v\":1.0"), kMalformed},
        {"v as 1e0", std::string(good).replace(good.find("\"v\":1"), 5, "\"v\":1e0"), kMalformed},
        {"repeated member", one_int + good.substr(1), kMalformed},
        {"repeated artifact member",
         std::string(good).replace(good.find("\"size\":"), 7, "\"size\":5,\"size\":"), kMalformed},
        {"tampered byte", std::string(good).replace(good.find("1.4.0"), 5, "1.4.1"), "bad signature"},
        {"invalid UTF-8", std::string(good).replace(good.find("2026-12-01"), 10, "2026-12-0\xff"), kMalformed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err_text(ReleaseManifest::verify(c.text, sig, keys, std::nullopt)), c.want) << c.what;
    }
}

// Keeps the document fixed and varies the signature text or the key set. A signature that cannot
// be decoded to 64 bytes is malformed; one that decodes but does not match is a bad signature.
TEST(ReleaseManifest, SignatureAndKeyRefusals) {
    KeyPair kp, other;
    auto keys = keys_for(kp);
    const std::string doc = base_doc().dump();
    const std::string sig = kp.sign(doc);
    struct Case {
        const char* what;
        std::string sig;
        std::string want;
    };
    // Rewrites the signature in the standard base64 alphabet. A signature may happen to contain
    // neither '-' nor '_', in which case the text stays the same; the row below then appends a "+"
    // so that it still holds a character that is not allowed.
    std::string std_alphabet = sig;
    for (char& c : std_alphabet) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // The 64 signature bytes before encoding, needed to build signatures that are one byte short
    // or one byte long.
    std::string raw = kp.sign_raw(std::string(release_config::domain_prefix) + json::parse(doc).dump());
    // Padding is optional: 64 bytes encode to 86 characters, and "==" fills the last group of
    // four. White space around the signature is trimmed, including the ideographic space written
    // here as three UTF-8 bytes, but white space inside it is refused. The row without the domain
    // prefix is a genuine signature by the right key over the bare document, and it must fail so
    // that signatures made for another purpose do not count here.
    const Case cases[] = {
        {"bare", sig, "ok"},
        {"padded", sig + "==", "ok"},
        {"surrounding white space", " \t" + sig + "\n\xe3\x80\x80", "ok"},
        {"standard alphabet", std_alphabet == sig ? sig + "+" : std_alphabet, kMalformed},
        {"63 bytes", base64::encode_url(raw.substr(0, 63)), kMalformed},
        {"65 bytes", base64::encode_url(raw + "x"), kMalformed},
        {"empty", "", kMalformed},
        {"inner white space", sig.substr(0, 10) + " " + sig.substr(10), kMalformed},
        {"other key", other.sign(doc), "bad signature"},
        {"no domain prefix", base64::encode_url(kp.sign_raw(json::parse(doc).dump())), "bad signature"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err_text(ReleaseManifest::verify(doc, c.sig, keys, std::nullopt)), c.want) << c.what;
    }

    // The same key under another id: "iss" decides which entry is used.
    auto renamed = keys_for(kp, "other-key");
    EXPECT_EQ(err_text(ReleaseManifest::verify(doc, sig, renamed, std::nullopt)), "unknown issuer test-key1");
    // A set with no keys at all gives the same answer as a set that lacks the id.
    EXPECT_EQ(err_text(ReleaseManifest::verify(doc, sig, TrustedKeys{}, std::nullopt)), "unknown issuer test-key1");
}

// A manifest must be strictly newer than the active one. With updated_at 1765000000, an active
// value of 1765000000 or 1765000001 refuses it and 1764999999 lets it through, so the same
// manifest cannot be taken twice.
TEST(ReleaseManifest, Superseded) {
    KeyPair kp;
    auto keys = keys_for(kp);
    const std::string doc = base_doc().dump();
    const std::string sig = kp.sign(doc);
    EXPECT_EQ(err_text(ReleaseManifest::verify(doc, sig, keys, 1765000000)), "superseded by the active token");
    EXPECT_EQ(err_text(ReleaseManifest::verify(doc, sig, keys, 1765000001)), "superseded by the active token");
    EXPECT_EQ(err_text(ReleaseManifest::verify(doc, sig, keys, 1764999999)), "ok");
    EXPECT_EQ(err_text(ReleaseManifest::verify(doc, sig, keys, std::nullopt)), "ok");
    // A bad signature is reported before the age check.
    EXPECT_EQ(err_text(ReleaseManifest::verify(doc, KeyPair().sign(doc), keys, 1765000000)), "bad signature");
}

// The manifest is filled in by hand, because the comparison reads only the version and needs no
// signature.
TEST(ReleaseManifest, IsNewerThan) {
    ReleaseManifest m;
    m.doc.version = "1.10.0";
    struct Case {
        const char* mine;
        bool want;
    };
    // Parts compare as numbers: 1.10.0 is newer than 1.9.9, although as text "1.10" sorts before
    // "1.9". The caller's own version may start with "v", which a manifest's version may not. A
    // version that cannot be read gives false, so no update is offered on the strength of it.
    const Case cases[] = {{"1.9.9", true}, {"1.10.0", false}, {"1.10", false}, {"1.11.0", false},
                          {"v1.2.0", true}, {"garbage", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(m.is_newer_than(c.mine), c.want) << c.mine;
}

// Checks the signature layer directly, without a manifest, including signatures and keys that a
// lenient Ed25519 verifier could accept.
TEST(Signing, StrictEd25519) {
    KeyPair kp;
    auto keys = keys_for(kp);
    const std::string payload = "payload";
    // The signed message is the domain followed directly by the payload, while verify_signed takes
    // them as two arguments and has to join them the same way.
    std::string sig = kp.sign_raw("DOMAIN!" + payload);
    EXPECT_TRUE(signing::verify_signed(keys, "test-key1", "DOMAIN!", payload, sig).ok());
    EXPECT_EQ(signing::verify_signed(keys, "test-key1", "DOMAIN?", payload, sig).error(), SignError::bad_signature());
    // The id has to match in full: "test-key" is a prefix of "test-key1" and still finds nothing.
    EXPECT_EQ(signing::verify_signed(keys, "test-key", "DOMAIN!", payload, sig).error(),
              SignError::unknown_issuer("test-key"));

    // S + L is the same signature in a non-canonical form.
    static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // An Ed25519 signature is 32 bytes of R followed by 32 bytes of S, least significant byte
    // first, so only the bytes from 32 on change.
    std::string malleable = sig;
    unsigned carry = 0;
    // Adds L to S byte by byte with a carry. If the first byte of S is 0x20, then 0x20 + 0xed =
    // 0x10d, so 0x0d is stored and 1 goes into the next byte.
    for (int i = 0; i < 32; ++i) {
        unsigned s = static_cast<unsigned char>(malleable[32 + i]) + L[i] + carry;
        malleable[32 + i] = static_cast<char>(s & 0xff);
        carry = s >> 8;
    }
    // S is below L, and L is only just above 2^252, so the sum fits in 32 bytes. A carry left over
    // would mean the bytes no longer hold S + L and the check after it would prove nothing.
    ASSERT_EQ(carry, 0u);
    EXPECT_EQ(signing::verify_signed(keys, "test-key1", "DOMAIN!", payload, malleable).error(),
              SignError::bad_signature());

    // Small-order keys are points, so they enter the set, but nothing verifies
    // with them, not even the trivial signature R = identity, S = 0.
    std::string identity_sig(64, '\0');
    identity_sig[0] = 1;
    // The encodings of y = 1, y = -1 and y = 0 with the sign bit set, which are points of order 1,
    // 2 and 4.
    for (const char* small : {"0100000000000000000000000000000000000000000000000000000000000000",
                              "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                              "0000000000000000000000000000000000000000000000000000000000000080"}) {
        auto k = TrustedKeys::with_hex(TrustedKeys{}, "small", small);
        ASSERT_TRUE(k.ok()) << small;
        // With the identity as key, S = 0 and R = identity satisfy the plain verification equation
        // for whatever message is given, so only an explicit small-order check refuses this.
        EXPECT_EQ(signing::verify_signed(*k, "small", "", "", identity_sig).error(), SignError::bad_signature());
        EXPECT_EQ(signing::verify_signed(*k, "small", "DOMAIN!", payload, sig).error(), SignError::bad_signature());
    }
    // A small-order R with a good key.
    EXPECT_EQ(signing::verify_signed(keys, "test-key1", "", "", identity_sig).error(), SignError::bad_signature());
}

// Covers which key texts are accepted and how the set orders and replaces its entries.
TEST(TrustedKeys, WithHex) {
    KeyPair a, b;
    struct Case {
        std::string hex;
        bool ok;
    };
    const std::string good = a.pk_hex();
    std::string upper = good;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A key is 64 hex digits in either case, with white space around it ignored. The short rows
    // differ: 62 digits are a whole number of bytes but too few, 63 leave half a byte. The last
    // five rows have the right length and fail because they do not encode a point in canonical
    // form.
    const Case cases[] = {
        {good, true},
        {upper, true},
        {"  " + good + "\n", true},
        {good.substr(0, 62), false},
        {good + "00", false},
        {good.substr(0, 63), false},
        {good.substr(0, 63) + "g", false},
        {"", false},
        // y = p (not canonical), y = 1 with the sign bit set, y = 2 (no x).
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"0100000000000000000000000000000000000000000000000000000000000080", false},
        {"0200000000000000000000000000000000000000000000000000000000000000", false},
        // y = p + 1 (not canonical), y = p - 1 with the sign bit set (x = 0).
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    };
    for (const auto& c : cases) {
        auto r = TrustedKeys::with_hex(TrustedKeys{}, "id", c.hex);
        EXPECT_EQ(r.ok(), c.ok) << c.hex;
        // The reason for a refusal is not told apart: bad hex, wrong length and a bad point give
        // the same error.
        if (!r.ok()) {
            EXPECT_EQ(r.error(), SignError::malformed());
        }
    }

    // Replacing an id moves the entry to the end; the id is not trimmed.
    auto set = TrustedKeys::with_hex(TrustedKeys{}, "one", good);
    set = TrustedKeys::with_hex(std::move(*set), "two", b.pk_hex());
    set = TrustedKeys::with_hex(std::move(*set), "one", b.pk_hex());
    set = TrustedKeys::with_hex(std::move(*set), " two", good);
    ASSERT_TRUE(set.ok());
    // The order runs: [one], [one, two], then adding "one" again gives [two, one], and " two" with
    // its leading space counts as a new id, which makes three.
    ASSERT_EQ(set->entries().size(), 3u);
    EXPECT_EQ(set->entries()[0].key_id, "two");
    EXPECT_EQ(set->entries()[1].key_id, "one");
    // The entry that moved holds b's key, so the later key replaced the earlier one and the move
    // was not a mere reordering.
    EXPECT_EQ(signing::hex_encode(std::string_view(reinterpret_cast<const char*>(set->entries()[1].key.data()), 32)),
              b.pk_hex());
    EXPECT_EQ(set->entries()[2].key_id, " two");
}

// Checks the built-in key set: it must load, hold one entry and refuse a manifest signed by
// another key.
TEST(TrustedKeys, Production) {
    auto p = TrustedKeys::production();
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->entries().size(), 1u);
    EXPECT_EQ(p->entries()[0].key_id, release_config::production_key_id);
    // The id above is compared with the constant it comes from, so a changed constant would still
    // match. These literal lengths make a change of length in the id or the prefix show up.
    EXPECT_EQ(p->entries()[0].key_id.size(), 9u);
    EXPECT_EQ(release_config::domain_prefix.size(), 7u);
    // A manifest signed by any other key never verifies against it.
    KeyPair kp;
    json d = base_doc();
    // Naming the built-in id makes the lookup succeed, so the refusal has to come from the
    // signature and not from an unknown issuer.
    d["iss"] = std::string(release_config::production_key_id);
    const std::string doc = d.dump();
    EXPECT_EQ(err_text(ReleaseManifest::verify(doc, kp.sign(doc), *p, std::nullopt)), "bad signature");
}

// An empty optional in the table means the text is refused, which differs from an empty string,
// the valid result of decoding "".
TEST(Signing, Base64UrlAndHex) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    // "-_8" stands for 62, 63, 60, or 111110 111111 111100 in bits: the bytes fb and ff with two
    // spare zero bits. "9" is 61 and ends in 01, so its spare bits are not zero and it is refused;
    // otherwise two texts would decode to the same bytes. The number of "=" at the end does not
    // matter, but one in the middle is refused.
    const Case cases[] = {
        {"-_8", std::string("\xfb\xff", 2)},
        {"-_8=", std::string("\xfb\xff", 2)},
        {"-_8===", std::string("\xfb\xff", 2)},
        {" -_8\t", std::string("\xfb\xff", 2)},
        {"+/8", std::nullopt},
        {"-_9", std::nullopt},  // spare bits not zero
        {"a", std::nullopt},    // a single character in the last group
        {"aGVs=bG8", std::nullopt},
        {"", std::string()},
        {"aGVsbG8", std::string("hello")},
    };
    for (const auto& c : cases) EXPECT_EQ(signing::b64url_decode(c.in), c.want) << c.in;
    // The length is passed because the first byte is NUL and would end a plain C string. Bytes
    // below 0x10 must keep their leading zero.
    EXPECT_EQ(signing::hex_encode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
    EXPECT_EQ(signing::hex_encode(""), "");
}

// Hashes an empty file and a large one, then checks that the system's error code comes through for
// a missing file and for a directory.
TEST(ReleaseFile, Sha256File) {
    vorlo::testing::TempDir tmp;
    const std::filesystem::path& dir = tmp.path();
    const auto empty = dir / "empty";
    const auto big = dir / "big";
    std::ofstream(empty).close();
    // 17 bytes more than 3 MiB, so a reader that works in power-of-two blocks larger than 17 bytes
    // ends on a short one.
    std::string content(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before the hash is taken. Binary mode keeps newline bytes as they are.
    std::ofstream(big, std::ios::binary) << content;

    EXPECT_EQ(*release::sha256_file(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(*release::sha256_file(big), sha256_hex(content));
    auto missing = release::sha256_file((dir / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    // POSIX lets a directory be opened for reading and fails at the read, so testing the open
    // alone would not yield this error.
    auto directory = release::sha256_file(dir.string());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error(), std::errc::is_a_directory);
}

// An outside signer: OpenSSL's own Ed25519 over the prefixed canonical bytes.
TEST(ReleaseManifest, OutsideSignerVerifies) {
    // A missing command-line tool skips the test and does not fail it.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    vorlo::testing::TempDir tmp;
    const std::string dir = tmp.str();
    // Indented on purpose: the signer below works on the canonical bytes, so verify() has to reach
    // the same bytes from this different spelling.
    const std::string doc = base_doc().dump(2);
    std::string payload;
    ASSERT_TRUE(canonical::write_value(payload, json::parse(doc)).ok());
    // The prefix stands directly before the payload with nothing between them. The temporary
    // stream closes here, before openssl reads the file.
    std::ofstream(dir + "/msg", std::ios::binary) << release_config::domain_prefix << payload;
    // The steps are joined with &&, so a failure in one stops the rest and the single exit status
    // covers the whole chain. -rawin passes the message itself, as Ed25519 does its own hashing.
    const std::string cmd = "cd " + dir +
                            " && openssl genpkey -algorithm ed25519 -out key.pem"
                            " && openssl pkeyutl -sign -rawin -inkey key.pem -in msg -out sig"
                            " && openssl pkey -in key.pem -pubout -outform DER -out pub.der";
    ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0);
    using vorlo::testing::slurp;
    const std::string sig = slurp(dir + "/sig");
    const std::string der = slurp(dir + "/pub.der");
    ASSERT_EQ(sig.size(), 64u);
    ASSERT_GE(der.size(), 32u);
    // In the DER form of an Ed25519 public key the raw 32 bytes come last, after the algorithm
    // header, so the tail of the file is the key.
    auto keys = TrustedKeys::with_hex(TrustedKeys{}, "test-key1", signing::hex_encode(der.substr(der.size() - 32)));
    ASSERT_TRUE(keys.ok());
    auto r = ReleaseManifest::verify(doc, base64::encode_url(sig), *keys, std::nullopt);
    EXPECT_TRUE(r.ok()) << err_text(r);
}

// A manifest comes from the network and may be checked on a thread with a
// small stack (512 KiB by default for secondary threads on macOS): deep
// nesting within the size limit must be refused, not overflow the stack.
TEST(ReleaseManifest, DeepNestingIsMalformed) {
    KeyPair kp;
    auto keys = keys_for(kp);
    struct Case {
        const char* what;
        std::string text;
    };
    // The arrays row is 32768 + 32768 = 65536 bytes, exactly the size limit. The objects row is
    // 9000 * 5 + 1 + 9000 = 54001 bytes. The third puts the nesting inside a member the reader
    // knows, so a depth check made only at the top level would miss it.
    const Case cases[] = {
        {"arrays", std::string(32768, '[') + std::string(32768, ']')},
        {"objects", [] {
             std::string s;
             for (int i = 0; i < 9000; ++i) s += "{\"a\":";
             s += "1";
             s += std::string(9000, '}');
             return s;
         }()},
        {"inside an artifact", [&] {
             std::string s = base_doc().dump();
             // The 15 characters replaced below are the whole of "min_os":"13.0", name and value.
             auto at = s.find("\"min_os\":\"13.0\"");
             return s.replace(at, 15, "\"min_os\":" + std::string(30000, '[') + std::string(30000, ']'));
         }()},
    };
    for (const auto& c : cases) {
        // A text above the limit would be refused for its size with the same error, and the row
        // would no longer say anything about depth.
        ASSERT_LE(c.text.size(), 65536u) << c.what;
        std::string got;
        // The signature belongs to the base document, not to this text, which is enough because
        // the refusal has to come before the signature is checked.
        const std::string sig = kp.sign(base_doc().dump());
        // Runs on a 256 KiB stack, half the 512 KiB named above, which leaves a margin. got is
        // declared outside because the lambda hands its result back through it.
        ASSERT_TRUE(os::run_with_stack(256 * 1024, [&] {
            got = err_text(ReleaseManifest::verify(c.text, sig, keys, std::nullopt));
        }));
        EXPECT_EQ(got, kMalformed) << c.what;
    }
}

namespace {

// Entries have the form id:hex and are separated by commas.
TEST(ReleaseKeyList, EntriesAndRefusals) {
    const std::string a = KeyPair().pk_hex(), b = KeyPair().pk_hex();
    struct Case {
        std::string value;
        std::optional<std::vector<std::string>> ids;  // none: the variable counts as not given
    };
    // White space around the id and the key is dropped and empty entries are skipped, so a list of
    // bare commas gives an empty set, not a refusal. One bad entry discards the whole list, even
    // when the entry before it is good. A repeated id leaves one entry.
    const Case cases[] = {
        {"k1:" + a, std::vector<std::string>{"k1"}},
        {" k1 : " + a + " ,, k2:" + b + ",", std::vector<std::string>{"k1", "k2"}},
        {"k1:" + a + ",k1:" + b, std::vector<std::string>{"k1"}},
        {" , ,\t", std::vector<std::string>{}},
        {"", std::vector<std::string>{}},
        {"k1:" + a + ",k2" + b, std::nullopt},
        {"k1:" + a + ",k2:abcd", std::nullopt},
        {"k1:zz", std::nullopt},
    };
    for (const auto& c : cases) {
        auto keys = release::keys_from_list(c.value);
        // Whether a set came back is settled first. The refused rows then leave the loop, since
        // there are no entries to compare.
        ASSERT_EQ(keys.has_value(), c.ids.has_value()) << c.value;
        if (!keys) continue;
        std::vector<std::string> ids;
        for (const auto& e : keys->entries()) ids.push_back(e.key_id);
        EXPECT_EQ(ids, *c.ids) << c.value;
    }
    // A replaced entry holds the later key.
    auto keys = release::keys_from_list("k1:" + a + ",k1:" + b);
    ASSERT_TRUE(keys);
    EXPECT_EQ(signing::hex_encode(std::string_view(reinterpret_cast<const char*>(keys->entries()[0].key.data()), 32)), b);
}

}  // namespace
