/*
 * Pins down the base library's encoders, digests, text helpers and result type with literal inputs
 * and expected values. The wider groups run a table of cases through one loop and print the input
 * when a case fails; the others state their expectations singly. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

using namespace vorlo;

TEST(Base64, DecodeCases) {
    struct Case {
        const char* text;
        bool url;
        base64::Padding padding;
        // An empty optional means the decoder must refuse the text, which differs from decoding to
        // an empty string.
        std::optional<std::string> want;
    };
    // In "aGVsbG8=" the last symbol, 8, is 60 or 111100, and its two spare low bits are zero; 9 is
    // 61 or 111101, so that spelling is refused. The "-_8" and "+/8=" rows hold the same two bytes
    // in the two alphabets.
    const Case cases[] = {
        {"aGVsbG8=", false, base64::Padding::Required, "hello"},
        {"aGVsbG8", false, base64::Padding::Required, std::nullopt},
        {"aGVsbG8", false, base64::Padding::Optional, "hello"},
        {"aGVsbG8=", false, base64::Padding::Forbidden, std::nullopt},
        {"aGVsbG9=", false, base64::Padding::Required, std::nullopt},  // non-zero trailing bits
        {"aGVs bG8=", false, base64::Padding::Required, std::nullopt},
        {"a", false, base64::Padding::Optional, std::nullopt},
        {"", false, base64::Padding::Required, ""},
        {"-_8", true, base64::Padding::Optional, std::string("\xfb\xff", 2)},
        {"+/8=", true, base64::Padding::Optional, std::nullopt},
        {"+/8=", false, base64::Padding::Required, std::string("\xfb\xff", 2)},
        {"aGVsbG8==", false, base64::Padding::Required, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = c.url ? base64::decode_url(c.text, c.padding) : base64::decode(c.text, c.padding);
        EXPECT_EQ(got, c.want) << c.text;
    }
}

TEST(Base64, EncodeRoundTrip) {
    // Lengths 0 to 6 cover each remainder modulo 3, and so endings with no, two and one padding
    // characters.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        EXPECT_EQ(base64::decode(base64::encode(s)), s);
        EXPECT_EQ(base64::decode_url(base64::encode_url(s)), s);
    }
    EXPECT_EQ(base64::encode("foob"), "Zm9vYg==");
    // The URL form is expected without padding, where the standard alphabet would give "+/8=".
    EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
}

TEST(Hex, EncodeDecode) {
    // The explicit length matters: the first byte is zero, and a plain literal would end there.
    EXPECT_EQ(hex::encode(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(hex::decode("00ABff"), std::string("\x00\xab\xff", 3));
    // Three digits leave half a byte over.
    EXPECT_EQ(hex::decode("abc"), std::nullopt);
    EXPECT_EQ(hex::decode("zz"), std::nullopt);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Blocks fed one by one give the digest of their concatenation.
    Sha256Stream stream;
    stream.update("a");
    // An empty block in the middle must leave the digest unchanged.
    stream.update("");
    stream.update("bc");
    EXPECT_EQ(stream.final_hex(), sha256_hex("abc"));
}

TEST(Text, UnicodeWhiteSpace) {
    // Spaces of one, two and three bytes go from the ends, while the one between x and y stays.
    EXPECT_EQ(text::trim_unicode("\xe3\x80\x80 x y\xc2\xa0\n"), "x y");
    EXPECT_EQ(text::trim_unicode("\xe2\x80\xa8"), "");
    // E2 80 8B comes right after 8A, the end of the accepted range.
    EXPECT_EQ(text::white_space_len("\xe2\x80\x8b", 0), 0u);  // zero-width space is not White_Space
    EXPECT_EQ(text::trim_ascii("  a b\t"), "a b");
    using V = std::vector<std::string_view>;
    EXPECT_EQ(text::words(""), V{});
    EXPECT_EQ(text::words(" \t "), V{});
    // The literals are split because a hex escape takes every hex digit that follows: "\x80a"
    // would be read as one escape.
    EXPECT_EQ(text::words("\xe3\x80\x80" "a  b\xc2\xa0" "c\n"), (V{"a", "b", "c"}));
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(text::valid_utf8("h\xc3\xa9llo \xe4\xb8\xad"));
    // A lead byte with its continuation byte missing.
    EXPECT_FALSE(text::valid_utf8("\xc3"));
    EXPECT_FALSE(text::valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(text::valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(text::valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Text, Lines) {
    using V = std::vector<std::string_view>;
    struct Case {
        std::string_view in;
        V want;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r", {"a\r"}},  // only a "\r" before a "\n" ends with the line
        {"a\r\r\n", {"a\r"}},
    };
    // A newline ends a line and does not open another: "a\n" gives one line, "\n" one empty line
    // and empty input none.
    for (const auto& c : cases) EXPECT_EQ(text::lines(c.in), c.want) << c.in;
}

TEST(Text, ParseUnsigned) {
    // Each limit is tried at its exact value and one above, to catch an overflow check that is off
    // by one.
    struct Case {
        std::string_view in;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", UINT64_MAX, 0},
        {"+12", UINT64_MAX, 12},
        {"007", UINT64_MAX, 7},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"4294967295", 0xffffffffu, 0xffffffffu},
        {"4294967296", 0xffffffffu, std::nullopt},
        {"", UINT64_MAX, std::nullopt},
        {"+", UINT64_MAX, std::nullopt},
        {"-5", UINT64_MAX, std::nullopt},
        {"++1", UINT64_MAX, std::nullopt},
        {" 1", UINT64_MAX, std::nullopt},
        {"1 ", UINT64_MAX, std::nullopt},
        {"1a", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::parse_unsigned(c.in, c.max), c.want) << c.in;
}

TEST(Result, ValueAndError) {
    // Both returns convert implicitly, a plain int to success and err() to failure.
    auto parse = [](int x) -> Result<int> {
        if (x < 0) return err("NEGATIVE");
        return x * 2;
    };
    auto good = parse(2);
    // ASSERT ends the test here, so a failed result is never dereferenced below.
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);
    auto bad = parse(-1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "NEGATIVE");
    // Without a value to carry, a default-constructed result counts as success.
    Result<void> done;
    EXPECT_TRUE(done.ok());
    Result<void> failed = err("X");
    EXPECT_EQ(failed.error(), "X");
}
