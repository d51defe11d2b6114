/*
 * Runs the small checks that deal with single values of a key file: device ids, file names,
 * addresses, ports, keys, URLs and body directives. Most tests are tables of input and expected
 * outcome, with accepted values next to near misses. Depending on the function, a failure shows up
 * as false, as an empty optional or as a Result holding an error code, and the tests compare those
 * codes as exact text. Refused ids still get an alias, because alias_of does not depend on
 * device_id_valid.
 */
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "exit/identity_checks.hpp"

using namespace vorlo;
using namespace vorlo::identity;

TEST(IdentityChecks, DeviceIdShapesAndAlias) {
    struct Case {
        const char* id;
        bool valid;
        // Expected for refused ids as well, so alias_of must cope with arbitrary text, the empty
        // string included.
        const char* alias;
    };
    // Outside ZIDOV1, the expected alias is "U" plus what follows the second character, up to the
    // first dash: US1-... gives U1, XUS1-... gives US1 and ZIDOV2-... gives UDOV2. US takes one
    // digit from 1 to 9, so US0 and US10 fail. The middle part is case-sensitive and may appear
    // once; the number at the end has exactly two digits.
    const Case cases[] = {
        {"US1-VL-20261030-01", true, "U1"},
        {"US9-Mac-VL-20261030-12", true, "U9"},
        {"ZIDOV1-Linux-VL-20261030-00", true, "V1"},
        {"ZIDOV1-Win-VL-20261030-01", true, "V1"},
        {"ZIDOV1-VL-20261030-01", true, "V1"},
        {"US7-Mac-VL-20261030-01", true, "U7"},
        {"US0-VL-20261030-01", false, "U0"},
        {"US10-VL-20261030-01", false, "U10"},
        {"US1-VL-2026103-01", false, "U1"},
        {"US1-vl-20261030-01", false, "U1"},
        {"US1-Mac-VL-20261030-1", false, "U1"},
        {"US1-VL-20261030-01.conf", false, "U1"},
        {"US1-VL-20261030-012", false, "U1"},
        {"US1-Mac-Win-VL-20261030-01", false, "U1"},
        {"US1-mac-VL-20261030-01", false, "U1"},
        {"US1-VL-2026a030-01", false, "U1"},
        {"XUS1-VL-20261030-01", false, "US1"},
        {"ZIDOV2-VL-20261030-01", false, "UDOV2"},
        {"US", false, "U"},
        {"", false, "U"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_id_valid(c.id), c.valid) << c.id;
        EXPECT_EQ(alias_of(c.id), c.alias) << c.id;
    }
}

TEST(IdentityChecks, FileNameDevice) {
    struct Case {
        const char* name;
        // Empty together with a null code means that the name is fine but names no device.
        std::optional<std::string> device;
        const char* code;  // nullptr: accepted
    };
    // Directories are cut off first, so the dot in "a.b/" does no harm. One extension is removed:
    // "US1-VL-20261030-01.conf.bak" leaves a stem that still ends in .conf and is no device id. A
    // final .enc is an error even when nothing stands before it, while a plain "enc" has no
    // extension at all.
    const Case cases[] = {
        {"/tmp/US1-VL-20261030-01.conf", "US1-VL-20261030-01", nullptr},
        {"US1-VL-20261030-01", "US1-VL-20261030-01", nullptr},
        {"a.b/US1-VL-20261030-01.txt", "US1-VL-20261030-01", nullptr},
        {"US1-VL-20261030-01.conf.bak", std::nullopt, nullptr},
        {"identity.conf", std::nullopt, nullptr},
        {".hidden.conf", std::nullopt, nullptr},
        {"key.conf.enc", std::nullopt, "IDENTITY_ENCRYPTED_UNSUPPORTED"},
        {".enc", std::nullopt, "IDENTITY_ENCRYPTED_UNSUPPORTED"},
        {"dir/", std::nullopt, "IDENTITY_FILE_NAME_INVALID"},
        {"", std::nullopt, "IDENTITY_FILE_NAME_INVALID"},
        {".", std::nullopt, "IDENTITY_FILE_NAME_INVALID"},
        {"/x/.conf", std::nullopt, "IDENTITY_FILE_NAME_INVALID"},
        {"enc", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto r = file_name_device(c.name);
        if (c.code) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.code) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << " " << r.error();
            // Compares two optionals, so a missing device has to match as well.
            EXPECT_EQ(*r, c.device) << c.name;
        }
    }
}

TEST(IdentityChecks, Ipv4PortAndKey) {
    for (const char* ok : {"10.0.0.1", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(parse_ipv4_canonical(ok)) << ok;
    // Leading zeros are refused because some parsers read them as octal; there must be exactly
    // four parts with no blank or dot around them.
    for (const char* bad : {"10.0.0.01", "010.0.0.1", " 10.0.0.1", "10.0.0.1.", "10.1", "10.0.0.256"})
        EXPECT_FALSE(parse_ipv4_canonical(bad)) << bad;

    struct PortCase {
        const char* text;
        std::optional<std::uint16_t> want;
    };
    // Up to five digits are read, so "08080" is 8080 but "000080" fails on length although its
    // value would fit. 0 is no usable port.
    const PortCase ports[] = {{"08080", 8080}, {"1", 1},           {"65535", 65535},    {"0", std::nullopt},
                              {"65536", std::nullopt}, {"", std::nullopt}, {"+80", std::nullopt}, {"000080", std::nullopt},
                              {"8 0", std::nullopt}};
    for (const auto& c : ports) EXPECT_EQ(parse_port(c.text), c.want) << c.text;

    const std::string key = std::string(43, 'A') + "=";
    EXPECT_TRUE(wg_key_valid(key));
    EXPECT_TRUE(wg_key_valid("abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE="));
    // This one and the next are 44 characters long like a good key, so the URL-safe character is
    // what makes them fail.
    EXPECT_FALSE(wg_key_valid(std::string(42, 'A') + "-="));
    EXPECT_FALSE(wg_key_valid(std::string(42, 'A') + "_="));
    // The last three break the shape: 43 characters in total, no padding, and two padding signs.
    EXPECT_FALSE(wg_key_valid(std::string(42, 'A') + "="));
    EXPECT_FALSE(wg_key_valid(std::string(44, 'A')));
    EXPECT_FALSE(wg_key_valid(std::string(42, 'A') + "=="));
}

TEST(IdentityChecks, PrivateTables) {
    struct Case {
        const char* ip;
        bool wide, narrow;
    };
    const Case cases[] = {
        {"0.1.2.3", true, false},        {"10.0.0.1", true, true},          {"127.0.0.1", true, false},
        {"169.254.1.1", true, false},    {"172.16.0.1", true, true},        {"172.31.255.255", true, true},
        {"172.32.0.1", false, false},    {"172.15.255.255", false, false},  {"192.0.0.8", true, false},
        {"192.0.0.9", false, false},     {"192.0.0.10", false, false},      {"192.0.0.11", true, false},
        {"192.0.2.1", true, false},      {"192.168.1.1", true, true},       {"198.18.0.1", true, false},
        {"198.19.255.255", true, false}, {"198.20.0.1", false, false},      {"198.51.100.1", true, false},
        {"203.0.113.7", true, false},    {"240.0.0.1", true, false},        {"255.255.255.255", true, false},
        {"100.64.0.1", false, false},    {"224.0.0.1", false, false},       {"8.8.8.8", false, false},
        {"11.0.0.1", false, false},      {"192.169.0.1", false, false},
    };
    for (const auto& c : cases) {
        // Dereferenced without a check, so the table may hold only canonical addresses.
        auto a = *parse_ipv4_canonical(c.ip);
        EXPECT_EQ(is_private_python(a), c.wide) << c.ip;
        EXPECT_EQ(is_private_rfc1918(a), c.narrow) << c.ip;
    }
}

TEST(IdentityChecks, HttpsUrlSimpleAndPool) {
    struct Case {
        const char* url;
        bool ok;
    };
    // Even the default port 443 is refused when written out, as are user info, fragments, blanks
    // and bracketed IPv6 hosts. The bytes c2 a0 are a no-break space in UTF-8; the literal is
    // split after them because the b that follows would be read as part of the hex escape.
    const Case urls[] = {
        {"https://192.0.2.1/ip", true},         {"https://check.example", true},   {"https://a-b.example/x/y?z=1", true},
        {"https://192.0.2.1:443/ip", false},    {"https://u@192.0.2.1/ip", false}, {"https://192.0.2.1/a b", false},
        {"https://192.0.2.1/#x", false},        {"http://192.0.2.1/", false},      {"https:///ip", false},
        {"HTTPS://192.0.2.1/", false},          {"https://", false},               {"https://h/a\xc2\xa0" "b", false},
        {"https://[::1]/", false},              {"https://h_x/", false},
    };
    for (const auto& c : urls) EXPECT_EQ(https_url_simple(c.url), c.ok) << c.url;

    EXPECT_EQ(ip::format_ipv4(*parse_address_pool("10.7.3.0/24")), "10.7.3.0");
    for (const char* bad : {"10.7.3.1/24", "10.7.3.0/16", "100.64.0.0/24", "10.7.3.0", "10.07.3.0/24", "/24", ""}) {
        auto r = parse_address_pool(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "IDENTITY_ADDRESS_POOL_INVALID");
    }
}

TEST(IdentityChecks, ConfValues) {
    // PrivateKeyX and the lower-case privatekey must not count as PrivateKey, or its lookup would
    // report a wrong count.
    const std::vector<std::string_view> body = {
        "[Interface]",
        "  PrivateKey=abc",
        "PrivateKeyX = nope",
        "MTU = 1420 ",
        "\tPersistentKeepalive\t=\t",
        "[Peer]",
        "PublicKey = one",
        "PublicKey = two",
        " privatekey = lower",
    };
    EXPECT_EQ(*conf_value(body, "PrivateKey"), "abc");
    EXPECT_EQ(*conf_value(body, "MTU"), "1420");
    // A key with nothing after "=" is present with an empty value, which is not the same as
    // missing.
    EXPECT_EQ(*conf_value(body, "PersistentKeepalive"), "");
    EXPECT_EQ(conf_value(body, "PublicKey").error(), "IDENTITY_DIRECTIVE_COUNT_PUBLICKEY");
    // Missing and repeated keys share one code, which ends in the key name in upper case.
    EXPECT_EQ(conf_value(body, "Endpoint").error(), "IDENTITY_DIRECTIVE_COUNT_ENDPOINT");
    // The optional form accepts a missing key and returns an empty value; a repeated key is still
    // an error, as the PublicKey line shows.
    EXPECT_EQ(optional_conf_value(body, "Endpoint")->has_value(), false);
    // The first * opens the Result, the second the optional inside it.
    EXPECT_EQ(**optional_conf_value(body, "MTU"), "1420");
    EXPECT_EQ(optional_conf_value(body, "PublicKey").error(), "IDENTITY_DIRECTIVE_COUNT_PUBLICKEY");
    EXPECT_EQ(conf_value({}, "PersistentKeepalive").error(), "IDENTITY_DIRECTIVE_COUNT_PERSISTENTKEEPALIVE");
}

TEST(IdentityChecks, NewlinesAndDigest) {
    // After the c come LF, CR and CRLF, three line ends, so three newlines are left.
    EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\r\nd"), "a\nb\nc\n\n\nd");
    EXPECT_EQ(normalize_newlines("\r"), "\n");
    // Only CR followed by LF is a pair; in this order they are two line ends.
    EXPECT_EQ(normalize_newlines("\n\r"), "\n\n");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The bytes of ä stay untouched, so the result does not depend on the locale and the UTF-8
    // text remains valid.
    EXPECT_EQ(upper_ascii("PersistentKeepalive-ä"), "PERSISTENTKEEPALIVE-ä");
}
