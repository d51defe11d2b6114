/*
 * Runs tables of texts through the IPv4, IPv6, host name and percent-decoding functions and
 * compares each answer with the expected one. Address parsers give an optional: an empty one means
 * the text was refused, and a parsed address is formatted again so that one row covers both
 * directions. The percent tests check the decoded text, and separately that its character storage
 * stays at the same address when the string is moved.
 */
#include <gtest/gtest.h>

#include "base/ip.hpp"
#include "base/percent.hpp"

using namespace vorlo;

TEST(Ip, Ipv4Strict) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"10.0.0.1", true},   {"0.0.0.0", true},    {"255.255.255.255", true}, {"10.0.0.01", false},
        {"010.0.0.1", false}, {" 10.0.0.1", false}, {"10.0.0.1.", false},      {"10.1", false},
        {"256.0.0.1", false}, {"1.2.3.4.5", false}, {"1..2.3", false},         {"", false},
        {"1.2.3.-4", false},  {"1.2.3.1000", false}, {"+1.2.3.4", false},
    };
    for (const auto& c : cases) {
        auto a = ip::parse_ipv4(c.text);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        if (a) {
            // Leading zeros, signs and spaces are refused, so an accepted text is already in the
            // one form the formatter writes and must come back byte for byte.
            EXPECT_EQ(ip::format_ipv4(*a), c.text);
        }
    }
}

TEST(Ip, Ipv6ParseAndCompressedForm) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},        // the longer run wins
        {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1"},          // first run on a tie
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},   // a lone zero stays
        {"0001:0002:0003:0004:0005:0006:0007:0008", "1:2:3:4:5:6:7:8"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
        {"::192.0.2.1", "::c000:201"},
        {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
        {"fe80::1%en0", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1::2::3", nullptr},
        {":1::", nullptr},
        {"1:", nullptr},
        {"1:::2", nullptr},
        {"12345::", nullptr},
        {"g::", nullptr},
        {"::1.2.3.04", nullptr},
        {"1.2.3.4", nullptr},
        {"1.2.3.4::", nullptr},
        {"[::1]", nullptr},
        {"", nullptr},
        {"::/64", nullptr},
    };
    for (const auto& c : cases) {
        auto a = ip::parse_ipv6(c.text);
        // A mismatch has to end the test here: if a refused text were parsed, the comparison below
        // would use a null want.
        ASSERT_EQ(a.has_value(), c.want != nullptr) << c.text;
        if (a) {
            EXPECT_EQ(ip::format_ipv6(*a), c.want) << c.text;
        }
    }
}

TEST(Ip, HostnameValid) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and 61 more letters make 189 + 3 + 61 = 253, the longest name
    // accepted; the row that adds one letter must fail.
    const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"proxy-box", true}, {"a.b.c", true},   {"Proxy.Example.COM", true}, {"1.2.3", true},
        {label63, true},     {long_name, true}, {label63 + "a", false},      {long_name + "b", false},
        {"", false},         {"a..b", false},   {".a", false},               {"a.", false},
        {"-a", false},       {"a-", false},     {"a_b", false},              {"a b", false},
        {"ä.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ip::hostname_valid(c.text), c.ok) << c.text;
}

TEST(Percent, Decode) {
    struct Case {
        const char* text;
        percent::Plus plus;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"p%40ss", percent::Plus::Keep, "p@ss"},
        {"%2f%2F", percent::Plus::Keep, "//"},
        {"a+b", percent::Plus::Keep, "a+b"},
        {"a+b", percent::Plus::Space, "a b"},
        {"%E4%B8%AD", percent::Plus::Keep, "\xe4\xb8\xad"},
        {"%zz", percent::Plus::Keep, std::nullopt},
        {"%4", percent::Plus::Keep, std::nullopt},
        {"abc%", percent::Plus::Keep, std::nullopt},
        {"%ff", percent::Plus::Keep, std::nullopt},  // not UTF-8
        {"%E4%B8", percent::Plus::Keep, std::nullopt},
        {"", percent::Plus::Keep, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent::decode(c.text, c.plus), c.want) << c.text;
}

TEST(Percent, DecodedTextKeepsItsStorageWhenMoved) {
    // A decoded password is handed on by moves and wiped by its last owner:
    // each move must carry the same storage, even for a short text.
    for (const char* text : {"p%40ss", "a", "a-longer-password%21%21"}) {
        auto d = percent::decode(text);
        ASSERT_TRUE(d) << text;
        // The address is taken before the move. A short text kept inside the string object itself
        // would get a new address in the new object, so this passes only if decode gives even the
        // one-letter "a" storage of its own outside the object.
        const char* storage = d->data();
        std::string moved = std::move(*d);
        EXPECT_EQ(moved.data(), storage) << text;
    }
}
