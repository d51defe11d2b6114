/*
 * Pins the exact bytes of the canonical JSON writer: sorted keys, no spaces, whole 64-bit numbers
 * only, and few string escapes. canon() parses a text and writes it back for the table of values;
 * the other tests call the writer directly.
 */
#include <gtest/gtest.h>

#include "core/canonical.hpp"

using namespace vorlo;
using nlohmann::json;

namespace {

// "PARSE" keeps a broken test input apart from a value the writer refuses; otherwise a typo would
// pass as an expected failure.
std::optional<std::string> canon(const std::string& text) {
    auto v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return "PARSE";
    std::string out;
    if (!canonical::write_value(out, v)) return std::nullopt;
    return out;
}

}  // namespace

TEST(Canonical, WriteValue) {
    struct Case {
        std::string in;
        std::optional<std::string> want;  // nothing: the call fails
    };
    // Keys sort by byte, so "B" comes before "a". Integers outside the 64-bit range are parsed as
    // floating point and fail like 1.0, and so does 1e3 despite its whole value.
    const Case cases[] = {
        {R"({ "b" : 1,
              "a" : [ true , null ] })", R"({"a":[true,null],"b":1})"},
        {R"({"a":[true,null],"b":1})", R"({"a":[true,null],"b":1})"},
        {"{\"a\":1,\"B\":2,\"ab\":3,\"\xc3\xa9\":4}", "{\"B\":2,\"a\":1,\"ab\":3,\"\xc3\xa9\":4}"},
        {"[[],{}]", "[[],{}]"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {R"({"x":{"y":[1,2,{"z":0.5}]}})", std::nullopt},
        {"0", "0"},
        {"-0", "0"},
        {"-12", "-12"},
        {R"({"k":{"z":false,"a":"s"}})", R"({"k":{"a":"s","z":false}})"},
        {"\"a/b\\u007f\"", "\"a/b\x7f\""},
        {"\"\\u00e9\\ud83d\\ude00\"", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.want) << c.in;
}

// Output is appended and not rolled back on failure, so a caller must discard the string.
TEST(Canonical, FailureKeepsWhatWasWritten) {
    std::string out = "prefix:";
    auto v = json::parse(R"([1,"x",2.5,3])");
    EXPECT_FALSE(canonical::write_value(out, v).ok());
    EXPECT_EQ(out, "prefix:[1,\"x\",");
}

TEST(Canonical, WriteStrEscapes) {
    struct Case {
        std::string in;
        std::string want;
    };
    // The explicit length 3 is needed because the text starts with a zero byte. 0x7f and UTF-8
    // pass through unescaped.
    const Case cases[] = {
        {"\t\"\x1b", R"("\t\"\u001b")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\b\f\n\r\\", R"("\b\f\n\r\\")"},
        {"\x0b", R"("\u000b")"},
        {"/\x7f", "\"/\x7f\""},
        {"中文é", "\"中文é\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        std::string out;
        canonical::write_str(out, c.in);
        EXPECT_EQ(out, c.want);
    }
}
