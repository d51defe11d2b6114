/*
 * Checks JSON reading under a size cap and a nesting limit, the depth count by itself, and the
 * compact writer, which gives null for a value nested too deep. The reader cases share one path in
 * a temporary directory, so the loop clears it before each case builds its own file, pipe or link
 * there. The depth and writer tests build values in memory, which lets them go past what the
 * parser would accept.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ipc/json_file.hpp"
#include "ipc/record_io.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

using namespace vorlo;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

TEST(JsonFile, ReadsOnlyABoundedFileWithinTheDepth) {
    vorlo::testing::TempDir dir;
    const fs::path p = dir / "update-check.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool ok;
        bool missing;
        // Set for refusals made before any text is parsed; parse is set instead when the text was
        // read and then refused. With neither set, no particular code is checked.
        std::optional<std::string_view> file;
        std::optional<strict_json::Refusal> parse;
    };
    const Case cases[] = {
        {"object", [&] { vorlo::testing::spit(p, R"({"at":1})"); }, true, false, {}, {}},
        {"missing", [] {}, false, true, "FILE_MISSING", {}},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, false, "FILE_NOT_REGULAR", {}},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, false, false, "FILE_NOT_REGULAR", {}},
        {"past the cap", [&] { vorlo::testing::spit(p, "[" + std::string(2000, ' ') + "]"); }, false, false,
         "FILE_TOO_LARGE", {}},
        {"deep", [&] { vorlo::testing::spit(p, std::string(500, '[') + std::string(500, ']')); }, false, false, {},
         strict_json::Refusal::TooDeep},
        {"garbage", [&] { vorlo::testing::spit(p, "not json"); }, false, false, {}, strict_json::Refusal::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a path that does not exist is no error, and a symlink is removed without
        // touching its target. Without this step mkfifo and create_symlink would fail on what the
        // last case left.
        fs::remove(p);
        c.make();
        // The cap is in bytes: the padded array has 2002 and is refused for size, while the deep
        // one has 1000, so it gets under the cap and is refused for depth.
        auto got = strict_json::read_file(p, 1024);
        ASSERT_EQ(got.ok(), c.ok) << (got ? "" : got.error().display());
        if (c.ok) {
            EXPECT_EQ(*got, json::parse(R"({"at":1})"));
            continue;
        }
        // Compared both ways: a missing file must give this code, and the other failures must not.
        EXPECT_EQ(got.error().code == os::kFileMissing, c.missing);
        if (c.file) {
            EXPECT_EQ(got.error().code, *c.file);
        }
        if (c.parse) {
            EXPECT_EQ(got.error().code, strict_json::code(*c.parse));
        }
    }
}

// Built without parsing, as a merge of values could build it.
json nested(std::size_t n) {
    // Wraps from the inside out, so nested(2) is [[1]]. The moves matter for large n, as a copy
    // would walk all the levels built so far.
    json v = 1;
    for (std::size_t i = 0; i < n; ++i) {
        json outer = json::array();
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

TEST(JsonDepth, WithinDepthCountsTheOutermostAsOne) {
    struct Case {
        json value;
        std::size_t max;
        bool within;
    };
    // A scalar has depth 0 and an empty container 1. In the longer value the object, its array and
    // the inner object make 3, so a maximum of 2 refuses it.
    const Case cases[] = {
        {json(1), 0, true},
        {json::array(), 1, true},
        {json::array(), 0, false},
        {json::parse(R"({"a":[1,{"b":2}],"c":3})"), 3, true},
        {json::parse(R"({"a":[1,{"b":2}],"c":3})"), 2, false},
        {json::parse(R"({"a":[1,{"b":{}}]})"), 3, false},
        {nested(32), 32, true},
        {nested(33), 32, false},
    };
    for (const auto& c : cases) EXPECT_EQ(strict_json::within_depth(c.value, c.max), c.within) << c.value.dump();
}

TEST(JsonDepth, ADeepValueIsWrittenAsNullNotOverflowingTheStack) {
    EXPECT_EQ(record_io::compact(nested(2)), "[[1]]");
    // Each level writes two brackets and the innermost value one digit, so this length shows that
    // a value exactly at the limit is still written whole.
    EXPECT_EQ(record_io::compact(nested(record_io::kMaxWriteDepth)).size(), 2 * record_io::kMaxWriteDepth + 1);
    EXPECT_EQ(record_io::compact(nested(200000)), "null");
}

TEST(JsonCompact, SortedKeysAndBadBytesReplacedNeverThrown) {
    EXPECT_EQ(record_io::compact(json{{"b", 1}, {"a", {true, nullptr}}}), R"({"a":[true,null],"b":1})");
    // The single byte 0xff cannot occur in UTF-8 and comes out as the three bytes of U+FFFD.
    EXPECT_EQ(record_io::compact(json("x\xff")), "\"x\xef\xbf\xbd\"");
}

}  // namespace
