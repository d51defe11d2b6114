#include <gtest/gtest.h>

#include "exit/proxy.hpp"

using namespace vorlo;

namespace {

struct Accept {
    std::string address;
    std::optional<std::string> user_arg, password_arg;
    std::optional<std::uint16_t> engine_port;
    ProxyScheme scheme;
    std::string server;
    ProxyHost::Kind kind;
    std::uint16_t port;
    std::optional<std::string> user, password;
};

struct Refuse {
    std::string address;
    std::optional<std::string> user_arg, password_arg;
    std::optional<std::uint16_t> engine_port;
    std::string code;
};

Result<UserProxy> parse_proxy(const std::string& address, const std::optional<std::string>& user,
                              const std::optional<std::string>& password, std::optional<std::uint16_t> port) {
    std::optional<std::string_view> u, p;
    if (user) u = *user;
    if (password) p = *password;
    return proxy::parse_user_proxy(address, u, p, port);
}

}  // namespace

TEST(UserProxy, Accepted) {
    using K = ProxyHost::Kind;
    const auto S = ProxyScheme::Socks5;
    const auto H = ProxyScheme::Http;
    const std::string user255(255, 'u');
    const std::string pass255(255, 'p');
    const Accept cases[] = {
        {"socks5://10.0.0.2:1080", {}, {}, {}, S, "10.0.0.2", K::Ipv4, 1080, {}, {}},
        {" HTTP://Proxy-Box:3128/ ", {}, {}, {}, H, "proxy-box", K::Hostname, 3128, {}, {}},
        {"\xe3\x80\x80Socks5://h.example:1\xc2\xa0", {}, {}, {}, S, "h.example", K::Hostname, 1, {}, {}},
        {"http://u:p%40ss@10.0.0.2:3128", {}, {}, {}, H, "10.0.0.2", K::Ipv4, 3128, "u", "p@ss"},
        {"http://u:p@ss@10.0.0.2:3128", {}, {}, {}, H, "10.0.0.2", K::Ipv4, 3128, "u", "p@ss"},
        {"http://u:a:b@h.example:80", {}, {}, {}, H, "h.example", K::Hostname, 80, "u", "a:b"},
        {"http://u%3Ax:pw@h.example:80", {}, {}, {}, H, "h.example", K::Hostname, 80, "u:x", "pw"},
        {"http://u:a+b%2Fc@h.example:80", {}, {}, {}, H, "h.example", K::Hostname, 80, "u", "a+b/c"},
        {"http://u:%E4%B8%AD@h.example:80", {}, {}, {}, H, "h.example", K::Hostname, 80, "u", "\xe4\xb8\xad"},
        {"http://u:@h.example:80", {}, {}, {}, H, "h.example", K::Hostname, 80, "u", ""},
        {"http://alice@h.example:80", {}, {}, {}, H, "h.example", K::Hostname, 80, "alice", {}},
        {"http://:pw@h.example:80", "bob", {}, {}, H, "h.example", K::Hostname, 80, "bob", "pw"},
        {"http://a:b@h.example:80", "c", "d%40", {}, H, "h.example", K::Hostname, 80, "c", "d%40"},
        {"http://a:b@h.example:80", "", "", {}, H, "h.example", K::Hostname, 80, "a", "b"},
        {"http://h.example:80", "bob", "pw", {}, H, "h.example", K::Hostname, 80, "bob", "pw"},
        {"http://[::1]:47123", {}, {}, 47124, H, "::1", K::Ipv6, 47123, {}, {}},
        {"http://[::1]:47123", {}, {}, {}, H, "::1", K::Ipv6, 47123, {}, {}},
        {"http://127.1.2.3:47123", {}, {}, 47124, H, "127.1.2.3", K::Ipv4, 47123, {}, {}},
        {"socks5://LOCALHOST:47123", {}, {}, {}, S, "localhost", K::Hostname, 47123, {}, {}},
        {"http://[::2]:47123", {}, {}, 47123, H, "::2", K::Ipv6, 47123, {}, {}},
        {"http://[2001:DB8:0:0::1]:8080", {}, {}, {}, H, "2001:db8::1", K::Ipv6, 8080, {}, {}},
        {"http://[::ffff:127.0.0.1]:1", {}, {}, 1, H, "::ffff:127.0.0.1", K::Ipv6, 1, {}, {}},
        {"http://h.example:080", {}, {}, {}, H, "h.example", K::Hostname, 80, {}, {}},
        {"http://h.example:65535", {}, {}, {}, H, "h.example", K::Hostname, 65535, {}, {}},
        {"http://1.2.3.a:80", {}, {}, {}, H, "1.2.3.a", K::Hostname, 80, {}, {}},
        {"http://" + user255 + ":" + pass255 + "@h.example:80", {}, {}, {}, H, "h.example", K::Hostname, 80, user255,
         pass255},
    };
    for (const auto& c : cases) {
        auto r = parse_proxy(c.address, c.user_arg, c.password_arg, c.engine_port);
        ASSERT_TRUE(r.ok()) << c.address << " -> " << r.error();
        EXPECT_EQ(r->scheme, c.scheme) << c.address;
        EXPECT_EQ(r->host.kind(), c.kind) << c.address;
        EXPECT_EQ(r->host.server(), c.server) << c.address;
        EXPECT_EQ(r->port, c.port) << c.address;
        EXPECT_EQ(r->user, c.user) << c.address;
        ASSERT_EQ(r->password.has_value(), c.password.has_value()) << c.address;
        if (c.password) {
            EXPECT_EQ(r->password->expose(), *c.password) << c.address;
        }
    }
}

TEST(UserProxy, Refused) {
    const std::string inv = "PROXY_URL_INVALID";
    const std::string scheme = "PROXY_SCHEME_UNSUPPORTED";
    const std::string loops = "PROXY_LOOPS_TO_VASTEL";
    const Refuse cases[] = {
        {"http://10.0.0.2:3128/x", {}, {}, {}, inv},
        {"http://10.0.0.2:3128//", {}, {}, {}, inv},
        {"http://10.0.0.2:3128?a", {}, {}, {}, inv},
        {"http://10.0.0.2:3128#a", {}, {}, {}, inv},
        {"http://u:a\\b@10.0.0.2:3128", {}, {}, {}, inv},
        {"http://u:a/b@10.0.0.2:3128", {}, {}, {}, inv},
        {"http://u:%zz@h.example:80", {}, {}, {}, inv},
        {"http://u:%4@h.example:80", {}, {}, {}, inv},
        {"http://u:ab%@h.example:80", {}, {}, {}, inv},
        {"http://u:%ff@h.example:80", {}, {}, {}, inv},
        {"http://:pw@h.example:80", {}, {}, {}, inv},
        {"http://@h.example:80", {}, {}, {}, inv},
        {"http://h.example:80", {}, "pw", {}, inv},
        {"http://" + std::string(256, 'u') + "@h.example:80", {}, {}, {}, inv},
        {"http://h.example:80", std::string(256, 'u'), {}, {}, inv},
        {"http://u:" + std::string(256, 'p') + "@h.example:80", {}, {}, {}, inv},
        {"http://[::1]:47123", {}, {}, 47123, loops},
        {"http://127.1.2.3:47123", {}, {}, 47123, loops},
        {"socks5://LOCALHOST:47123", {}, {}, 47123, loops},
        {"http://[fe80::1%en0]:8080", {}, {}, {}, inv},
        {"http://[::1]", {}, {}, {}, inv},
        {"http://[::1]x:80", {}, {}, {}, inv},
        {"http://::1:80", {}, {}, {}, inv},
        {"http://[h.example]:80", {}, {}, {}, inv},
        {"ftp://10.0.0.2:21", {}, {}, {}, scheme},
        {"://10.0.0.2:21", {}, {}, {}, scheme},
        {"https://10.0.0.2:21", {}, {}, {}, scheme},
        {"socks://10.0.0.2:21", {}, {}, {}, scheme},
        {"socks5h://10.0.0.2:21", {}, {}, {}, scheme},
        {"10.0.0.2:8080", {}, {}, {}, inv},
        {"http://h.example:0", {}, {}, {}, inv},
        {"http://h.example:65536", {}, {}, {}, inv},
        {"http://h.example:+80", {}, {}, {}, inv},
        {"http://h.example:", {}, {}, {}, inv},
        {"http://h.example", {}, {}, {}, inv},
        {"http://h.example:99999999999999999999", {}, {}, {}, inv},
        {"http://1.2.3:80", {}, {}, {}, inv},
        {"http://10.0.0.01:80", {}, {}, {}, inv},
        {"http://-bad.example:80", {}, {}, {}, inv},
        {"http://a..b:80", {}, {}, {}, inv},
        {"http://:80", {}, {}, {}, inv},
        {"http://h .example:80", {}, {}, {}, inv},
        {"http://h\x7f.example:80", {}, {}, {}, inv},
        {"http://h\xc2\x85.example:80", {}, {}, {}, inv},
        {"http://h\xc2\x9f.example:80", {}, {}, {}, inv},
        {"http://u:p\xe2\x80\x8bq\xe3\x80\x80@h.example:80", {}, {}, {}, inv},
        {"http://u:\xff@h.example:80", {}, {}, {}, inv},
        {"http://h.example:80" + std::string(2048, ' ') + "x", {}, {}, {}, inv},
        {"http://" + std::string(2030, 'a') + ".example:80", {}, {}, {}, inv},
    };
    for (const auto& c : cases) {
        auto r = parse_proxy(c.address, c.user_arg, c.password_arg, c.engine_port);
        ASSERT_FALSE(r.ok()) << c.address;
        EXPECT_EQ(r.error(), c.code) << c.address;
    }
}

TEST(UserProxy, LengthLimitCountsAfterTrim) {
    std::string body = "http://h.example:80";
    std::string padded = std::string(100, ' ') + body + std::string(3000, ' ');
    EXPECT_TRUE(proxy::parse_user_proxy(padded).ok());
    std::string user(2048 - body.size() - 1, 'u');
    // Exactly 2,048 bytes passes the limit; the user is then too long.
    EXPECT_EQ(proxy::parse_user_proxy("http://" + user + "@h.example:80").error(), "PROXY_URL_INVALID");
    // A user argument replaces that user: 2,048 bytes are read, 2,049 are not.
    std::string at_limit = "http://" + user + "@h.example:80";
    ASSERT_EQ(at_limit.size(), 2048u);
    auto r = proxy::parse_user_proxy(at_limit, std::string_view("bob"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->user, "bob");
    EXPECT_EQ(proxy::parse_user_proxy("http://u" + user + "@h.example:80", std::string_view("bob")).error(),
              "PROXY_URL_INVALID");
}

TEST(ProxyHost, ServerText) {
    EXPECT_EQ(ProxyHost(Ipv4Addr{{192, 0, 2, 1}}).server(), "192.0.2.1");
    Ipv6Addr mapped{};
    mapped.bytes[10] = mapped.bytes[11] = 0xff;
    mapped.bytes[12] = 10;
    mapped.bytes[15] = 7;
    EXPECT_EQ(ProxyHost(mapped).server(), "::ffff:10.0.0.7");
    EXPECT_EQ(ProxyHost::hostname("proxy-box").server(), "proxy-box");
    EXPECT_TRUE(ProxyHost::hostname("localhost").is_loopback());
    EXPECT_FALSE(ProxyHost(mapped).is_loopback());
}

TEST(UserProxy, PercentDecodeKeepsPlus) {
    EXPECT_EQ(*proxy::percent_decode("a+b%20c"), "a+b c");
    EXPECT_EQ(proxy::percent_decode("%G0").error(), "PROXY_URL_INVALID");
    EXPECT_EQ(proxy::scheme_name(ProxyScheme::Http), "http");
    EXPECT_EQ(proxy::scheme_name(ProxyScheme::Socks5), "socks5");
}
