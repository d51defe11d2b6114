/*
 * Checks a JSON parser that refuses repeated keys, deep nesting and malformed text, and reports
 * each refusal with a byte offset. Accepted text must give what a plain nlohmann parse gives. The
 * limits are passed per call, so the same text can pass under one set and fail under another. The
 * last test runs the parser on a small stack with very deep text, which shows that the depth limit
 * acts while reading and not after a value has been built.
 */
#include <gtest/gtest.h>


#include <chrono>
#include <optional>
#include <string>

#include "ipc/strict_json.hpp"
#include "os/thread.hpp"
#include "testing/files.hpp"

using namespace vorlo;
using nlohmann::json;
using strict_json::Failure;
using strict_json::Limits;
using strict_json::Refusal;

namespace {

std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Nests through the value of a key, so nested_objects(2) is {"a":{"a":1}}; each level costs six
// bytes.
std::string nested_objects(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(n, '}');
}

std::string load(const std::string& name) {
    return vorlo::testing::slurp(std::string(VORLO_TEST_DATA_DIR) + "/" + name);
}

// Runs the parse on a thread with a small stack, as the daemon's connection
// threads and macOS's secondary threads have.
Result<json, Failure> parse_on_small_stack(const std::string& text, Limits limits) {
    // Empty until the thread fills it. The lambda writes through a reference to this local, so
    // run_with_stack must not return before the lambda has ended.
    std::optional<Result<json, Failure>> out;
    EXPECT_TRUE(os::run_with_stack(256 * 1024, [&] { out.emplace(strict_json::parse(text, limits)); }));
    return std::move(*out);
}

}  // namespace

TEST(StrictJson, ReadsWhatAPlainParseReads) {
    // The long number is the largest unsigned 64-bit value, which would lose digits if it were
    // read as a double.
    const std::string cases[] = {
        "null", "true", " 0 ", "-12", "18446744073709551615", "1.5e3", R"("a\"b\u00e9")", "[]", "{}",
        R"({"b":[1,{"c":null}],"a":"x"})", "\n[1, 2, [3]]\t", load("state_full.json"),
    };
    for (const auto& text : cases) {
        auto got = strict_json::parse(text);
        ASSERT_TRUE(got) << text << ": " << strict_json::describe(got.error());
        const json want = json::parse(text);
        EXPECT_EQ(*got, want) << text;
        // Integer kinds survive too (the frame readers check them).
        EXPECT_EQ(got->dump(), want.dump()) << text;
    }
}

TEST(StrictJson, Refusals) {
    struct Case {
        std::string text;
        Limits limits;
        Failure want;
    };
    const Limits depth2{.max_depth = 2};
    const Limits kLenientLimits = strict_json::kLenient;
    // Offsets count bytes from 0 and point at where the refusal was noticed. In {"a":1,"a":2} that
    // is 9, the closing quote of the second key, and in [[[1]]] with a depth of 2 it is 2, the
    // third bracket. Text that ends too early reports its last byte, so "[1,2" gives 3. Texts
    // holding a NUL are built with an explicit length, since the plain constructor would stop at
    // it.
    const Case cases[] = {
        {"", {}, {Refusal::Malformed, 0}},
        {"   ", {}, {Refusal::Malformed, 2}},
        {"{} {}", {}, {Refusal::Malformed, 3}},
        {"\"\xff\"", {}, {Refusal::Malformed, 1}},
        {R"({"a":})", {}, {Refusal::Malformed, 5}},
        {R"({"id":1,"ok"})", {}, {Refusal::Malformed, 12}},
        {"[1,2", {}, {Refusal::Malformed, 3}},
        {R"({"a":1,"a":2})", {}, {Refusal::DuplicateKey, 9, "a"}},
        {R"({"x":{"a":1,"b":2,"a":3}})", {}, {Refusal::DuplicateKey, 20, "a"}},
        {"[[[1]]]", depth2, {Refusal::TooDeep, 2}},
        {"  [[[ 1]]]", depth2, {Refusal::TooDeep, 4}},
        {R"({"a":[{"b":1}]})", depth2, {Refusal::TooDeep, 6}},
        // The first refusal found is the one reported.
        {R"({"a":1,"a":[[[]]]})", depth2, {Refusal::DuplicateKey, 9, "a"}},
        {nested_arrays(33), {}, {Refusal::TooDeep, 32}},
        // A raw NUL is no end of the text, in any mode: what follows it
        // would otherwise pass unread.
        {std::string("{\"a\":1}\0{\"a\":2}", 15), {}, {Refusal::Malformed, 7}},
        {std::string("{\"a\":1}\0", 8), kLenientLimits, {Refusal::Malformed, 7}},
        {std::string("\0", 1), {}, {Refusal::Malformed, 0}},
        {std::string("{\"a\":\"x\0y\"}", 11), {}, {Refusal::Malformed, 7}},
        {std::string("[1] \0", 5), {}, {Refusal::Malformed, 4}},
    };
    for (const auto& c : cases) {
        auto got = strict_json::parse(c.text, c.limits);
        ASSERT_FALSE(got) << c.text;
        // The whole failure is compared: the kind, the offset and, for a repeated key, its name.
        EXPECT_EQ(got.error(), c.want) << c.text << ": " << strict_json::describe(got.error());
    }
}

TEST(StrictJson, LimitsThatPass) {
    // Exactly at the default limit; the refusal cases above use 33 levels, one more.
    EXPECT_TRUE(strict_json::parse(nested_arrays(32)));
    EXPECT_TRUE(strict_json::parse("[[1]]", {.max_depth = 2}));
    EXPECT_TRUE(strict_json::parse(nested_objects(2), {.max_depth = 2}));
    // The same name in sibling objects is no repetition.
    EXPECT_TRUE(strict_json::parse(R"([{"a":1},{"a":2}])"));
    // Allowed repetition keeps the last value, as a plain parse does.
    auto last = strict_json::parse(R"({"id":1,"id":2,"x":{"k":[1],"k":[2]}})", {.repeated_keys = true});
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, json::parse(R"({"id":2,"x":{"k":[2]}})"));
}

TEST(StrictJson, DescriptionNamesCodeAndOffsetOnly) {
    EXPECT_EQ(strict_json::code(Refusal::Malformed), "malformed");
    EXPECT_EQ(strict_json::code(Refusal::TooDeep), "too_deep");
    EXPECT_EQ(strict_json::code(Refusal::DuplicateKey), "duplicate_key");
    auto got = strict_json::parse(R"({"password":"hunter2"} x)");
    ASSERT_FALSE(got);
    // The object takes bytes 0 to 21 and a space follows, so the stray letter is at 23. Neither
    // message quotes the text, which may hold private values.
    EXPECT_EQ(strict_json::describe(got.error()), "malformed at byte 23");
    EXPECT_EQ(strict_json::reader_message(got.error()), "malformed at byte 23");
    auto dup = strict_json::parse(R"({"light":1,"light":2})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(strict_json::describe(dup.error()), "duplicate_key at byte 17");
    // For a repeated key the reader's message does name the key, in place of the offset.
    EXPECT_EQ(strict_json::reader_message(dup.error()), "duplicate field `light`");
}

// About 200 KB of nesting: refused at the limit, at once, on a small stack.
TEST(StrictJson, HugeNestingIsRefusedQuicklyOnASmallStack) {
    // Repeated keys are allowed here, which shows that loosening that rule leaves the depth limit
    // in force.
    const Limits frames{.max_depth = 16, .repeated_keys = true};
    const std::string cases[] = {nested_arrays(100000), nested_objects(40000), "[" + nested_objects(30000) + "]"};
    for (const auto& text : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto got = parse_on_small_stack(text, frames);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(got) << text.size();
        EXPECT_EQ(got.error().refusal, Refusal::TooDeep);
        // The refusal must come at the 17th opening. For objects that is byte 80, as each level
        // before it takes five bytes; for plain arrays it is byte 16. A larger offset would mean
        // the parser had gone on past the limit.
        EXPECT_LT(got.error().offset, 100u);
        // A generous bound that includes starting the thread; it is there to catch work that grows
        // with the whole text.
        EXPECT_LT(took, std::chrono::seconds(2));
    }
}
