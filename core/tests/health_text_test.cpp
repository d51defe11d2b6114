#include <gtest/gtest.h>

#include "core/health_text.hpp"
#include "testing/hostile.hpp"

using namespace vorlo;
using namespace vorlo::health;
using namespace std::string_literals;

TEST(HealthLabel, BothLanguages) {
    EXPECT_EQ(label(DetailLabel::native, Language::ZhCn), "原生");
    EXPECT_EQ(label(DetailLabel::native, Language::En), "Native");
    EXPECT_EQ(label(DetailLabel::sign_in_file, Language::En), "Sign-in file");
    EXPECT_EQ(label(DetailLabel::api_key, Language::ZhCn), "API 密钥");
    EXPECT_EQ(label(DetailLabel::unread, Language::ZhCn), "没读到");
    EXPECT_EQ(label(DetailLabel::unread, Language::En), "Unread");
    EXPECT_EQ(label(DetailLabel::windsurf, Language::ZhCn), "Windsurf");
}

TEST(HealthPaths, DisplayAndUnderHome) {
    struct Case {
        std::optional<std::string> home;
        std::string path;
        std::string display;
        bool under;
    };
    const Case cases[] = {
        {"/Users/ann/", "/Users/ann", "~", false},
        {"/Users/ann/", "/Users/ann/x", "~/x", true},
        {"/Users/ann/", "/Users/annex", "/Users/annex", false},
        {"/Users/ann", "/Users/ann/.claude", "~/.claude", true},
        {"/Users/ann", "/Users/ann/", "~/", true},
        {"/Users/ann//", "/Users/ann", "~", false},
        {"/Users/ann", "/etc/hosts", "/etc/hosts", false},
        {"/Users/ann", "relative/Users/ann/x", "relative/Users/ann/x", false},
        {std::nullopt, "/Users/ann/x", "/Users/ann/x", false},
        {"/", "/etc", "/etc", false},
        {"", "/etc", "/etc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_path(c.home, c.path), c.display) << c.path;
        EXPECT_EQ(under_home(c.home, c.path), c.under) << c.path;
    }
}

TEST(HealthLoopback, Verdicts) {
    struct Case {
        std::string host;
        bool loopback;
    };
    const Case cases[] = {
        {"[::1]", true},         {"::1", true},          {"LOCALHOST", true},      {"localhost", true},
        {"127.8.9.10", true},    {"127.0.0.1", true},    {"[[127.0.0.1]]", true},  {"::ffff:127.0.0.1", false},
        {"localhost.", false},   {"10.0.0.1", false},    {"example.com", false},   {"", false},
        {"128.0.0.1", false},    {"::2", false},         {"0:0:0:0:0:0:0:1", true}, {"127.1", false},
        {"127.0.0.1\0.example"s, false}, {"::1\0x"s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback(c.host), c.loopback) << c.host;
}

TEST(HealthMask, Secrets) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"123456789", "1234…6789"},
        {"12345678", "****"},
        {"", "****"},
        {"   \t ", "****"},
        {"  sk-ant-abcdefghij  ", "sk-a…ghij"},
        // Characters, not bytes: nine Chinese characters keep four on each side.
        {"一二三四五六七八九", "一二三四…六七八九"},
        {"一二三四五六七八", "****"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secret(c.in), c.want) << c.in;
}

TEST(HealthMask, Addresses) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.x"},
        {" 10.1.2.3 ", "10.1.2.x"},
        {"2001:db8::1", "2001:db8:0::x"},
        {"2001:0DB8:00a0:1::1", "2001:db8:a0::x"},
        {"::1", "0:0:0::x"},
        {"example.com", "x"},
        {"[2001:db8::1]", "x"},
        {"", "x"},
        {"1.2.3", "x"},
        {"203.0.113.7\0junk"s, "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_ip(c.in), c.want) << c.in;
}

TEST(HealthUrl, Split) {
    struct Case {
        std::string in;
        std::optional<UrlParts> want;
    };
    using S = std::optional<std::string>;
    const Case cases[] = {
        {"http://u:p@127.0.0.1:7890/x?y#z", UrlParts{"http", "u", "p", "127.0.0.1", 7890, "/x?y#z"}},
        {"  socks5://[::1]:1080  ", UrlParts{"socks5", S{}, S{}, "::1", 1080, ""}},
        {"http://[::1]:+80", UrlParts{"http", S{}, S{}, "::1", 80, ""}},
        {"http://[::1]:99999", UrlParts{"http", S{}, S{}, "::1", std::nullopt, ""}},
        {"http://[::1]junk/p", UrlParts{"http", S{}, S{}, "::1", std::nullopt, "/p"}},
        {"host:99999", UrlParts{S{}, S{}, S{}, "host", std::nullopt, ""}},
        {"host:8x", UrlParts{S{}, S{}, S{}, "host:8x", std::nullopt, ""}},
        {"host:", UrlParts{S{}, S{}, S{}, "host:", std::nullopt, ""}},
        {"host:+80", UrlParts{S{}, S{}, S{}, "host:+80", std::nullopt, ""}},
        {"u:@h", UrlParts{S{}, "u", "", "h", std::nullopt, ""}},
        {"a@b@h:1", UrlParts{S{}, "a@b", S{}, "h", 1, ""}},
        {"u:p:q@h", UrlParts{S{}, "u", "p:q", "h", std::nullopt, ""}},
        {"://h", UrlParts{"", S{}, S{}, "h", std::nullopt, ""}},
        {"no scheme://h", UrlParts{S{}, S{}, S{}, "no scheme:", std::nullopt, "//h"}},
        {"plain words", UrlParts{S{}, S{}, S{}, "plain words", std::nullopt, ""}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"http://", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://u:p@:8080", std::nullopt},
        {"http://[]:80", std::nullopt},
        {"http://:80", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_url(c.in), c.want) << c.in;
}

TEST(HealthUrl, Mask) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"http://u:p@127.0.0.1:8080/path", "http://u:****@127.0.0.1:8080/path"},
        {"socks5://u:p@[::1]:1080", "socks5://u:****@[::1]:1080"},
        {"http://u:@h:1", "http://u:****@h:1"},
        {"http://u@h:1", "http://u@h:1"},
        {"http://h:99999/x", "http://h/x"},
        {"h:8x", "h:8x"},
        {"  just some text  ", "just some text"},
        {"http://h:080", "http://h:80"},
        {"http://[abc]:80", "http://abc:80"},
        // Texts that do not split still lose their password.
        {"http://user:secret@:8080", "http://user:****@:8080"},
        {"user:secret@", "user:****@"},
        {"http://user:se@cret@/x", "http://user:****@/x"},
        // A URL reader takes the password after one slash, or none, whatever
        // "://" a query holds later.
        {"http:/user:secret@proxy.corp:3128/pac?u=http://x", "http:/user:****@proxy.corp:3128/pac?u=http://x"},
        {"http:user:secret@proxy.corp:3128", "http:****@proxy.corp:3128"},
        {"http://user@:8080", "http://user@:8080"},
        {"http://", "http://"},
        {"", ""},
        // A password with an unencoded "/", "?" or "#" would otherwise end
        // the authority early and come through as part of host and path.
        {"http://user:pa/ss@proxy.example:3128", "http://user:****@proxy.example:3128"},
        {"http://user:pa?ss@h", "http://user:****@h"},
        {"socks5://user:pa#ss@203.0.113.7:1080", "socks5://user:****@203.0.113.x:1080"},
        {"user:pa/ss@h", "user:****@h"},
        // A password that begins with digits before such a character would
        // read as a port; everything between the first ":" and the last "@"
        // is hidden.
        {"http://user:2024/Zq7Pass@proxy.example:8080", "http://user:****@proxy.example:8080"},
        {"http://user:2024?Zq7Pass@proxy.example:8080", "http://user:****@proxy.example:8080"},
        {"http://user:2024#Zq7Pass@203.0.113.7:3128", "http://user:****@203.0.113.x:3128"},
        {"http://user:2024@proxy.example:8080", "http://user:****@proxy.example:8080"},
        {"http://user:2024/Zq7@Pass@proxy.example", "http://user:****@proxy.example"},
        {"socks5://user:80/x@[::1]:1080", "socks5://user:****@[::1]:1080"},
        {"user:2024/Zq7Pass@proxy.example", "user:****@proxy.example"},
        {"http://user:2024/Zq7Pass", "http://user:2024/Zq7Pass"},
        // An "@" in the path of a URL without user information is left alone
        // unless a ":" comes before it: a port then cannot be told from a
        // password, and the password reading wins.
        {"https://registry.example/@scope/pkg", "https://registry.example/@scope/pkg"},
        {"https://registry.example:4873/@scope", "https://registry.example:****@scope"},
        // Addresses of other machines lose their last part; loopback and
        // names stay as written.
        {"http://203.0.113.7:3128", "http://203.0.113.x:3128"},
        {"socks5://bob:pw@10.0.0.5:1080/x", "socks5://bob:****@10.0.0.x:1080/x"},
        {"http://[2001:db8::1]:8080", "http://[2001:db8:0::x]:8080"},
        {"2001:db8::1", "2001:db8:0::x"},
        {"2001:db8::abcd", "2001:db8:0::x"},
        {"::1", "::1"},
        {"http://127.0.0.1:7890", "http://127.0.0.1:7890"},
        {"http://[::ffff:203.0.113.7]:80", "http://[0:0:0::x]:80"},
        {"http://10.1:80", "http://10.1:80"},
        // Query values named as credentials are hidden; other values, keys
        // and empty values stay.
        {"https://api.example/v1?api_key=sk-123&model=m", "https://api.example/v1?api_key=****&model=m"},
        {"https://h/?Access_Token=abc", "https://h/?Access_Token=****"},
        {"https://h/p?client_secret=s3&password=p&passwd=q&apikey=k",
         "https://h/p?client_secret=****&password=****&passwd=****&apikey=****"},
        {"https://h/?x=1&token=&y", "https://h/?x=1&token=&y"},
        {"https://h/?keyless", "https://h/?keyless"},
        {"https://h/cb#access_token=abc&state=1", "https://h/cb#access_token=****&state=1"},
        {"https://h/cb?code=1#access_token=abc&state=1", "https://h/cb?code=1#access_token=****&state=1"},
        {"http://u:pw@203.0.113.7:80/?token=t", "http://u:****@203.0.113.x:80/?token=****"},
        {"h.example/?secret=a=b", "h.example/?secret=****"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url(c.in), c.want) << c.in;
    for (const auto& v : vorlo::testing::hostile_proxy_values())
        EXPECT_EQ(mask_url(v).find("s3cr3T"), std::string::npos) << v << " -> " << mask_url(v);
}

TEST(HealthClassify, Verdicts) {
    const std::vector<std::uint16_t> ports = {18080, 18081};
    using K = SettingKind;
    using V = SettingVerdict;
    struct Case {
        SettingKind kind;
        std::string value;
        SettingVerdict want;
    };
    const Case cases[] = {
        {K::Proxy, "http://127.0.0.1:18080", V::Ours},
        {K::Proxy, "http://[::1]:18081", V::Ours},
        {K::Proxy, "localhost:18080", V::Ours},
        {K::Proxy, "http://127.0.0.1:7890", V::Other},
        {K::Proxy, "http://127.0.0.1", V::Other},
        {K::Proxy, "http://proxy.example:18080", V::Other},
        {K::Proxy, "http://api.anthropic.com", V::Other},
        {K::ApiBase, "https://api.anthropic.com/v1", V::Official},
        {K::ApiBase, "https://ANTHROPIC.COM", V::Official},
        {K::ApiBase, "https://notanthropic.com", V::Other},
        {K::ApiBase, "https://anthropic.com.evil", V::Other},
        {K::ApiBase, "https://.anthropic.com", V::Official},
        {K::ApiBase, "https://api.anthropic.com.", V::Other},
        {K::Proxy, "http://127.0.0.1\0.example:18080"s, V::Other},
        {K::ApiBase, "http://127.0.0.1:18080", V::Ours},
        {K::ApiBase, "http://:80", V::Other},
        {K::Key, "sk-anything", V::Other},
        {K::Key, "   ", V::None},
        {K::Proxy, "", V::None},
        {K::ApiBase, " \t", V::None},
        {K::ConfigFolder, "http://x", V::None},
        {K::PackageSource, "https://registry.npmjs.org", V::None},
        {static_cast<K>(5), "value", V::None},  // a code without a name
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.kind, c.value, ports), c.want) << int(c.kind) << " " << c.value;
}

TEST(HealthVersion, Parse) {
    using V = std::vector<std::uint64_t>;
    struct Case {
        std::string in;
        std::optional<V> want;
    };
    const Case cases[] = {
        {"v2.1.313", V{2, 1, 313}},
        {"vv2", V{2}},
        {" 1.2.3-beta.1+build.5 ", V{1, 2, 3}},
        {"1.2.3+b-c", V{1, 2, 3}},
        {"18446744073709551615", V{18446744073709551615ull}},
        {"18446744073709551616", std::nullopt},
        {"1..2", std::nullopt},
        {"", std::nullopt},
        {"latest", std::nullopt},
        {"V1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {"-1", std::nullopt},
        {"1.x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.in), c.want) << c.in;
}

TEST(HealthVersion, Compare) {
    struct Case {
        std::string a, b;
        std::optional<std::strong_ordering> want;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", std::strong_ordering::equal},
        {"1.10", "1.9", std::strong_ordering::greater},
        {"1.9", "1.10", std::strong_ordering::less},
        {"2.1.313", "v2.1.313.0", std::strong_ordering::equal},
        {"1.2.3-rc1", "1.2.3", std::strong_ordering::equal},
        {"1.2.0.1", "1.2", std::strong_ordering::greater},
        {"1.2", "x", std::nullopt},
        {"", "1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}
