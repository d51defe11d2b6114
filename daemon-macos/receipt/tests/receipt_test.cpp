#include <gtest/gtest.h>

#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "receipt_test_util.hpp"
#include "sys_test_util.hpp"

using namespace vorlo;
using namespace vorlo::testing;
namespace fs = std::filesystem;

namespace {

Receipt example() {
    Receipt r = main_receipt(701, "POLICY_PINNED");
    r.helpers = {{"dormit", std::string(64, 'a')}, {"sarkel", std::string(64, 'b')}};
    return r;
}

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// The seven keys as the install writes them.
const std::string kSeven = "{\n"
                           "  \"id\": \"main\",\n"
                           "  \"port\": 47738,\n"
                           "  \"group\": \"vastel_0d6e4079\",\n"
                           "  \"gid\": 701,\n"
                           "  \"helpers\": {\n"
                           "    \"dormit\": \"" + kDigestA + "\",\n"
                           "    \"sarkel\": \"" + kDigestB + "\"\n"
                           "  },\n"
                           "  \"desktop_policy\": \"POLICY_PINNED\",\n"
                           "  \"version\": \"0.1.7\"\n"
                           "}";

}  // namespace

TEST(Receipt, ByteForm) {
    auto bytes = example().to_json();
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(*bytes, kSeven);

    Receipt empty = example();
    empty.helpers.clear();
    auto e = empty.to_json();
    ASSERT_TRUE(e.ok());
    EXPECT_NE(e->find("  \"helpers\": {},\n"), std::string::npos);

    // Filled in any order, the tools come out by name.
    Receipt filled = example();
    filled.helpers.clear();
    filled.helpers["sarkel"] = "3";
    filled.helpers["quillet"] = "2";
    filled.helpers["dormit"] = "1";
    auto f = filled.to_json();
    ASSERT_TRUE(f.ok());
    EXPECT_NE(f->find("    \"dormit\": \"1\",\n    \"quillet\": \"2\",\n    \"sarkel\": \"3\"\n"), std::string::npos);

    Receipt bad = example();
    bad.desktop_policy = "\xff";
    EXPECT_FALSE(bad.to_json().ok());
}

TEST(Receipt, Read) {
    const Receipt want = example();
    Receipt no_tools = example();
    no_tools.helpers.clear();
    // The file after the command line added the user keys: every key sorted.
    const std::string eleven = "{\n"
                               "  \"desktop_policy\": \"POLICY_PINNED\",\n"
                               "  \"gid\": 701,\n"
                               "  \"gid_user\": 20,\n"
                               "  \"group\": \"vastel_0d6e4079\",\n"
                               "  \"helpers\": {\n"
                               "    \"dormit\": \"" + kDigestA + "\",\n"
                               "    \"sarkel\": \"" + kDigestB + "\"\n"
                               "  },\n"
                               "  \"home\": \"/Users/alice\",\n"
                               "  \"id\": \"main\",\n"
                               "  \"port\": 47738,\n"
                               "  \"uid\": 501,\n"
                               "  \"user\": \"alice\",\n"
                               "  \"version\": \"0.1.7\"\n"
                               "}";
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file
        std::optional<Receipt> want;
    } cases[] = {
        {"seven keys", kSeven, want},
        {"with the four user keys, sorted", eleven, want},
        {"white space after the object", kSeven + "\n \t", want},
        {"empty helpers", with(kSeven, "{\n    \"dormit\": \"" + kDigestA + "\",\n    \"sarkel\": \"" + kDigestB + "\"\n  }", "{}"), no_tools},
        {"no file", std::nullopt, std::nullopt},
        {"no version", with(kSeven, ",\n  \"version\": \"0.1.7\"", ""), std::nullopt},
        {"port 70000", with(kSeven, "47738", "70000"), std::nullopt},
        {"port as text", with(kSeven, "47738", "\"47738\""), std::nullopt},
        {"gid -1", with(kSeven, "\"gid\": 701", "\"gid\": -1"), std::nullopt},
        {"gid 1.5", with(kSeven, "\"gid\": 701", "\"gid\": 1.5"), std::nullopt},
        {"gid beyond 32 bits", with(kSeven, "\"gid\": 701", "\"gid\": 4294967296"), std::nullopt},
        {"id twice", with(kSeven, "\"port\"", "\"id\": \"other\",\n  \"port\""), std::nullopt},
        {"helper digest not text", with(kSeven, "\"" + kDigestB + "\"", "1"), std::nullopt},
        {"helpers not an object", with(kSeven, "{\n    \"dormit\": \"" + kDigestA + "\",\n    \"sarkel\": \"" + kDigestB + "\"\n  }", "[]"), std::nullopt},
        {"trailing text", kSeven + " x", std::nullopt},
        {"two objects", kSeven + kSeven, std::nullopt},
        {"truncated", kSeven.substr(0, 40), std::nullopt},
        {"empty file", std::string(), std::nullopt},
        {"an array", "[" + kSeven + "]", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir t;
        Sys s = make_sys(t.path(), false);
        auto layout = Layout::create("main", "/Users/alice");
        ASSERT_TRUE(layout.ok());
        if (c.file) spit(s.fs(layout->receipt()), *c.file);
        EXPECT_EQ(status::read_receipt(s, *layout), c.want) << c.name;
    }
}

TEST(Receipt, WrittenBytesReadBack) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    auto layout = Layout::create("main", "/Users/alice");
    ASSERT_TRUE(layout.ok());
    ASSERT_TRUE(s.ensure_dir(layout->state_dir(), 0700, Owner::root_wheel()).ok());
    Receipt r = example();
    r.helpers["quillet"] = std::string(64, 'c');
    auto bytes = r.to_json();
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(s.write_atomic(layout->receipt(), *bytes, 0600, Owner::root_wheel()).ok());
    EXPECT_EQ(status::read_receipt(s, *layout), r);
}
