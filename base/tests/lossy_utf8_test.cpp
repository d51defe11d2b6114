#include <gtest/gtest.h>

#include "base/lossy_utf8.hpp"

using vorlo::text::utf8_lossy;

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
        {"a\xff" "b", "a" + r + "b"},
        {"\xe4\xb8", r},                   // truncated three-byte sequence: one replacement
        {"\xe4\xb8" "x", r + "x"},
        {"\xc0\xaf", r + r},               // overlong lead is invalid on its own
        {"\xed\xa0\x80", r + r + r},       // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf0\x9f\x98", r},
        // Past a word of ASCII, in the middle of one, across two, and last.
        {"01234567\xff", "01234567" + r},
        {"0123\xff" "4567" "89abcdef", "0123" + r + "456789abcdef"},
        {"0123456\xe4\xb8\xad" "789abcdef", "0123456\xe4\xb8\xad" "789abcdef"},
        {"0123456\xe4\xb8" "789abcdef", "0123456" + r + "789abcdef"},
        {"0123456789abcdef\xe4\xb8", "0123456789abcdef" + r},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}
