/*
 * Checks the two stages of using a payload folder: Payload::load reads wrap-manifest.json and
 * refuses a malformed one, then verified compares one named file with its listed digest and
 * returns its path. Each case builds its own temporary folder, and a null code in a table marks
 * the case that must succeed. The stages are separate on purpose of order: a manifest can load
 * while a file it lists is absent or altered, and that shows only when the file is asked for.
 */
#include <gtest/gtest.h>

#include <functional>

#include "daemon-macos/install/helpers.hpp"
#include "install_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

// Only a to f change and digits stay, so "1f" becomes "1F".
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

TEST(Payload, ManifestLoadsOrIsRefused) {
    // A SHA-256 digest is 32 bytes, hence 64 hex digits; the cases with 63 and 65 sit on either
    // side of that.
    const std::string good(64, 'a');
    struct Case {
        const char* name;
        std::string manifest;
        const char* code;  // nullptr: loads
    } cases[] = {
        {"lower case", manifest_of({{"dormit", good}}), nullptr},
        {"upper case", manifest_of({{"dormit", std::string(64, 'A')}}), nullptr},
        {"other members", manifest_of({{"dormit", good}, {"notes", good}}), nullptr},
        {"empty object", "{}", nullptr},
        {"63 digits", manifest_of({{"dormit", std::string(63, 'a')}}), "PAYLOAD_MANIFEST_INVALID"},
        {"65 digits", manifest_of({{"dormit", std::string(65, 'a')}}), "PAYLOAD_MANIFEST_INVALID"},
        {"non-hex", manifest_of({{"dormit", std::string(63, 'a') + "g"}}), "PAYLOAD_MANIFEST_INVALID"},
        {"a number", R"({"dormit": 5})", "PAYLOAD_MANIFEST_INVALID"},
        {"an array", "[]", "PAYLOAD_MANIFEST_INVALID"},
        {"a text", "\"" + good + "\"", "PAYLOAD_MANIFEST_INVALID"},
        {"text after the object", manifest_of({{"dormit", good}}) + "x", "PAYLOAD_MANIFEST_INVALID"},
        {"a name twice", "{\"dormit\": \"" + good + "\", \"dormit\": \"" + good + "\"}", "PAYLOAD_MANIFEST_INVALID"},
        {"not JSON", "dormit=" + good, "PAYLOAD_MANIFEST_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        // Only the manifest is written. The good rows name files that do not exist here, so load
        // cannot depend on them.
        spit(t / "wrap-manifest.json", c.manifest);
        auto p = Payload::load(t.path());
        if (!c.code) {
            ASSERT_TRUE(p.ok()) << p.error().display();
            EXPECT_EQ(p->dir(), t.path());
            continue;
        }
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error(), Fail(c.code, "wrap-manifest.json"));
    }
}

TEST(Payload, NoManifestNamesTheFolder) {
    TempDir t;
    auto p = Payload::load(t / "payload");
    ASSERT_FALSE(p.ok());
    // With no manifest the error carries the folder's path, while a malformed one is reported by
    // its file name.
    EXPECT_EQ(p.error(), Fail("PAYLOAD_MANIFEST_MISSING", (t / "payload").string()));
}

TEST(Payload, VerifiedFiles) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* file;
        const char* code;  // nullptr: verified
    } cases[] = {
        {"good", [](const fs::path&) {}, "sarkel", nullptr},
        {"not listed", [](const fs::path&) {}, "sing-box", "HELPER_BINARY_MISSING"},
        {"absent", [](const fs::path& d) { fs::remove(d / "sarkel"); }, "sarkel", "HELPER_BINARY_MISSING"},
        {"a folder", [](const fs::path& d) { fs::remove(d / "sarkel"); fs::create_directory(d / "sarkel"); },
         "sarkel", "HELPER_BINARY_MISSING"},
        {"a link to a good file",
         [](const fs::path& d) {
             // The link leads to the right bytes, so its refusal rests on it being a link and not
             // on the digest.
             fs::rename(d / "sarkel", d / "real-sarkel");
             fs::create_symlink(d / "real-sarkel", d / "sarkel");
         },
         "sarkel", "HELPER_BINARY_MISSING"},
        {"altered", [](const fs::path& d) { spit(d / "sarkel", "other bytes"); }, "sarkel",
         "HELPER_BINARY_HASH_MISMATCH"},
        {"digest in upper case",
         [](const fs::path& d) {
             // The manifest loads with upper-case digits, but the later comparison is exact, so
             // the same digest in the other case counts as a mismatch.
             auto digests = write_payload(d);
             digests["sarkel"] = upper(digests["sarkel"]);
             spit(d / "wrap-manifest.json", manifest_of(digests));
         },
         "sarkel", "HELPER_BINARY_HASH_MISMATCH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        write_payload(t.path());
        // The change comes after the good payload is written and before load, so a rewritten
        // manifest is the one that gets read.
        c.change(t.path());
        auto p = Payload::load(t.path());
        ASSERT_TRUE(p.ok()) << p.error().display();
        auto v = p->verified(c.file);
        if (!c.code) {
            ASSERT_TRUE(v.ok()) << v.error().display();
            EXPECT_EQ(*v, t / c.file);
            continue;
        }
        ASSERT_FALSE(v.ok());
        // The detail is the bare file name asked for, without the folder.
        EXPECT_EQ(v.error(), Fail(c.code, c.file));
    }
}
