#include <gtest/gtest.h>

#include "base/ip.hpp"
#include "exit/tunnel.hpp"

using namespace vorlo;

namespace {

const std::string kPbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";

ProxyHost name_host() { return ProxyHost::hostname("srv.example.com"); }
ProxyHost v4_host() { return ProxyHost(*ip::parse_ipv4("1.2.3.4")); }
ProxyHost v6_host() { return ProxyHost(*ip::parse_ipv6("2001:db8::1")); }

}  // namespace

TEST(LinkTls, Refusals) {
    struct Case {
        tunnel::QueryPairs q;
        ProxyHost server;
        const char* code;
    };
    const Case cases[] = {
        {{{"security", "none"}, {"allowInsecure", "1"}}, name_host(), "TUNNEL_TLS_INSECURE"},
        {{{"allowInsecure", "yes"}}, name_host(), "TUNNEL_TLS_INSECURE"},
        {{{"security", "none"}, {"insecure", "1"}}, name_host(), "TUNNEL_TLS_INSECURE"},
        {{{"security", "tls"}, {"insecure", "True"}}, name_host(), "TUNNEL_TLS_INSECURE"},
        {{{"security", "tls"}, {"insecure", "no"}}, name_host(), "TUNNEL_TLS_INSECURE"},
        {{{"security", "ssl"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "tls"}}, v4_host(), "TUNNEL_SNI_MISSING"},
        {{{"security", "tls"}}, v6_host(), "TUNNEL_SNI_MISSING"},
        {{{"security", "tls"}, {"sni", "bad_name.com"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "tls"}, {"sni", "a.com."}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "tls"}, {"sni", "::1"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "tls"}, {"fp", "opera"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "reality"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "reality"}, {"pbk", kPbk + "="}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "reality"}, {"pbk", kPbk.substr(1) + "+"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "reality"}, {"pbk", kPbk}, {"sid", std::string(17, 'a')}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "reality"}, {"pbk", kPbk}, {"sid", "0g"}}, name_host(), "TUNNEL_URL_INVALID"},
        // The engine hex-decodes the short id: whole bytes only.
        {{{"security", "reality"}, {"pbk", kPbk}, {"sid", "abc"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "reality"}, {"pbk", kPbk}, {"sid", "0"}}, name_host(), "TUNNEL_URL_INVALID"},
        // Names the engine does not know stop it at start.
        {{{"security", "tls"}, {"fp", "randomizednoalpn"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "tls"}, {"fp", "chrome_psk"}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "tls"}, {"alpn", std::string(17, 'h')}}, name_host(), "TUNNEL_URL_INVALID"},
        {{{"security", "tls"}, {"alpn", "h2,h 3"}}, name_host(), "TUNNEL_URL_INVALID"},
    };
    for (const auto& c : cases) {
        auto r = tunnel::tls_from_query(c.q, c.server);
        ASSERT_FALSE(r.ok()) << c.q.front().second;
        EXPECT_EQ(r.error(), c.code) << c.q.front().second << " " << c.q.back().first;
    }
}

TEST(LinkTls, Accepted) {
    auto none = tunnel::tls_from_query({{"allowInsecure", "FALSE"}, {"insecure", "0"}}, v4_host());
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    // "false" keeps the certificate checked, as Go's ParseBool reads it.
    auto checked = tunnel::tls_from_query({{"security", "tls"}, {"insecure", "False"}}, name_host());
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_TRUE(*checked);

    auto tls = tunnel::tls_from_query({{"security", "TLS"}, {"sni", ""}, {"peer", "Peer.Example.com"},
                                       {"alpn", "h2, http/1.1,,"}, {"fp", "Firefox"}},
                                      v6_host());
    ASSERT_TRUE(tls.ok()) << tls.error();
    ASSERT_TRUE(*tls);
    EXPECT_EQ((*tls)->sni, "peer.example.com");
    EXPECT_EQ((*tls)->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ((*tls)->fp, "firefox");
    EXPECT_FALSE((*tls)->reality);

    auto xtls = tunnel::tls_from_query({{"security", "xtls"}}, name_host());
    ASSERT_TRUE(xtls.ok() && *xtls);
    EXPECT_EQ((*xtls)->sni, "srv.example.com");
    EXPECT_TRUE((*xtls)->alpn.empty());
    EXPECT_FALSE((*xtls)->fp);

    auto ip_sni = tunnel::tls_from_query({{"security", "tls"}, {"sni", "1.2.3.4"}}, v4_host());
    ASSERT_TRUE(ip_sni.ok() && *ip_sni);
    EXPECT_EQ((*ip_sni)->sni, "1.2.3.4");

    auto reality = tunnel::tls_from_query({{"security", "reality"}, {"pbk", kPbk}}, name_host());
    ASSERT_TRUE(reality.ok() && *reality) << reality.error();
    EXPECT_EQ((*reality)->reality->public_key, kPbk);
    EXPECT_EQ((*reality)->reality->short_id, "");
    EXPECT_EQ((*reality)->fp, "chrome");
}

TEST(LinkTransport, Cases) {
    struct Case {
        tunnel::QueryPairs q;
        std::optional<const char*> code;
        size_t variant;
        std::optional<std::string> host;
        std::string path_or_service;
    };
    const Case cases[] = {
        {{}, std::nullopt, 0, {}, ""},
        {{{"type", "RAW"}, {"headerType", "none"}}, std::nullopt, 0, {}, ""},
        {{{"type", "tcp"}, {"headerType", "http"}}, "TUNNEL_TRANSPORT_UNSUPPORTED", 0, {}, ""},
        {{{"type", "tcp"}, {"headerType", "None"}}, "TUNNEL_TRANSPORT_UNSUPPORTED", 0, {}, ""},
        {{{"type", "tcp"}, {"host", "bad_host"}}, "TUNNEL_URL_INVALID", 0, {}, ""},
        {{{"type", "quic"}}, "TUNNEL_TRANSPORT_UNSUPPORTED", 0, {}, ""},
        {{{"type", "ws"}}, std::nullopt, 1, {}, "/"},
        {{{"type", "ws"}, {"host", "CDN.Example.com"}, {"path", "/a?ed=2048"}}, std::nullopt, 1, "cdn.example.com",
         "/a"},
        {{{"type", "ws"}, {"path", "/?ed=2560"}}, std::nullopt, 1, {}, "/"},
        {{{"type", "ws"}, {"path", "/a?ed=x"}}, "TUNNEL_URL_INVALID", 1, {}, ""},
        // The header the engine carries early data in anyway; any other query
        // would reach the server percent-encoded, so it is refused by name.
        {{{"type", "ws"}, {"path", "/ws?ed=2048&eh=Sec-WebSocket-Protocol"}}, std::nullopt, 1, {}, "/ws"},
        {{{"type", "ws"}, {"path", "/ws?eh=sec-websocket-protocol&ed=2048"}}, std::nullopt, 1, {}, "/ws"},
        {{{"type", "ws"}, {"path", "/ws?ed=2048&eh=X-Early"}}, "TUNNEL_WS_PATH_QUERY", 1, {}, ""},
        {{{"type", "ws"}, {"path", "/a?token=1"}}, "TUNNEL_WS_PATH_QUERY", 1, {}, ""},
        {{{"type", "ws"}, {"path", "/a?&ed=1&"}}, std::nullopt, 1, {}, "/a"},
        {{{"type", "httpupgrade"}, {"path", "/up?k=v&ed=2048"}}, "TUNNEL_WS_PATH_QUERY", 3, {}, ""},
        {{{"type", "httpupgrade"}, {"path", "/up?ed=2048"}}, std::nullopt, 3, {}, "/up"},
        {{{"type", "ws"}, {"path", "/a b"}}, "TUNNEL_URL_INVALID", 1, {}, ""},
        {{{"type", "ws"}, {"path", "nope"}}, "TUNNEL_URL_INVALID", 1, {}, ""},
        {{{"type", "ws"}, {"path", "/" + std::string(512, 'a')}}, "TUNNEL_URL_INVALID", 1, {}, ""},
        {{{"type", "grpc"}}, std::nullopt, 2, {}, ""},
        {{{"type", "gun"}, {"serviceName", "svc.Name_1/x-y"}, {"path", "bad path"}}, std::nullopt, 2, {},
         "svc.Name_1/x-y"},
        {{{"type", "grpc"}, {"serviceName", std::string(129, 's')}}, "TUNNEL_URL_INVALID", 2, {}, ""},
        {{{"type", "grpc"}, {"serviceName", std::string(128, 's')}}, std::nullopt, 2, {}, std::string(128, 's')},
        {{{"type", "grpc"}, {"serviceName", "a b"}}, "TUNNEL_URL_INVALID", 2, {}, ""},
        {{{"type", "httpupgrade"}, {"host", "h.com"}}, std::nullopt, 3, "h.com", "/"},
        {{{"type", "h2"}, {"path", "/h2"}}, std::nullopt, 4, {}, "/h2"},
        {{{"type", "HTTP"}, {"host", "h.com"}}, std::nullopt, 4, "h.com", "/"},
    };
    for (const auto& c : cases) {
        auto r = tunnel::transport_from_query(c.q);
        std::string label = c.q.empty() ? "(none)" : c.q.front().second;
        if (c.code) {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error(), *c.code) << label;
            continue;
        }
        ASSERT_TRUE(r.ok()) << label << " " << r.error();
        ASSERT_EQ(r->value.index(), c.variant) << label;
        std::visit(
            [&](const auto& t) {
                using T = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<T, Transport::Grpc>) {
                    EXPECT_EQ(t.service_name, c.path_or_service);
                } else if constexpr (!std::is_same_v<T, Transport::Tcp>) {
                    EXPECT_EQ(t.host, c.host) << label;
                    EXPECT_EQ(t.path, c.path_or_service) << label;
                }
            },
            r->value);
    }
}

TEST(LinkTransport, EarlyDataFromThePath) {
    auto ws = tunnel::transport_from_query({{"type", "ws"}, {"path", "/ws?ed=2048"}});
    ASSERT_TRUE(ws.ok());
    EXPECT_EQ(std::get<Transport::Ws>(ws->value).path, "/ws");
    EXPECT_EQ(std::get<Transport::Ws>(ws->value).max_early_data, 2048u);
    auto plain = tunnel::transport_from_query({{"type", "ws"}, {"path", "/ws"}});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(std::get<Transport::Ws>(plain->value).max_early_data, 0u);
    // The h2 transport keeps its path as given.
    auto h2 = tunnel::transport_from_query({{"type", "h2"}, {"path", "/h?x=1"}});
    ASSERT_TRUE(h2.ok());
    EXPECT_EQ(std::get<Transport::Http>(h2->value).path, "/h?x=1");
}

TEST(LinkTransport, PathAndPin) {
    EXPECT_TRUE(tunnel::path_ok("/"));
    EXPECT_TRUE(tunnel::path_ok("/\xE4\xB8\xAD?x=1"));
    for (std::string bad : {std::string(), std::string("a"), std::string("/a\x7f"), std::string("/a\xC2\x80"),
                            std::string("/a\xC2\xA0"), std::string("/a\xE2\x80\x83"), std::string("/\xff")})
        EXPECT_FALSE(tunnel::path_ok(bad)) << bad;

    std::string plain = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    std::string colons;
    for (size_t i = 0; i < plain.size(); i += 2) colons += (i ? ":" : "") + plain.substr(i, 2);
    auto a = tunnel::hex_pin_to_base64(plain);
    auto b = tunnel::hex_pin_to_base64(colons);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, "ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7v8=");
    EXPECT_EQ(tunnel::hex_pin_to_base64(plain.substr(1)).error(), "TUNNEL_PIN_INVALID");
    EXPECT_EQ(tunnel::hex_pin_to_base64(plain.substr(1) + "g").error(), "TUNNEL_PIN_INVALID");
}
