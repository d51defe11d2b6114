#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "exit/tunnel.hpp"

using namespace vorlo;

namespace {

constexpr const char* kVlessUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::uint16_t kEngine = 47123;

template <class K>
const K& kind_of(const Tunnel& t) {
    const K* k = std::get_if<K>(&t.kind.value);
    EXPECT_NE(k, nullptr);
    static const K empty{};
    return k ? *k : empty;
}

std::string ss_b64(const std::string& plain) { return base64::encode_url(plain); }

}  // namespace

// Standard base64 keys of 16 and 32 bytes, "=" written as "%3D" in links.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw%3D%3D";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D";

TEST(TunnelLink, Shadowsocks2022KeyLengths) {
    const std::string ok[] = {
        "ss://2022-blake3-aes-128-gcm:" + std::string(kKey16) + "@1.2.3.4:8388",
        "ss://2022-blake3-aes-256-gcm:" + std::string(kKey32) + "@1.2.3.4:8388",
        "ss://2022-blake3-chacha20-poly1305:" + std::string(kKey32) + "@1.2.3.4:8388",
        // an identity key and a user key
        "ss://2022-blake3-aes-128-gcm:" + std::string(kKey16) + ":" + kKey16 + "@1.2.3.4:8388",
        // other methods take any password
        "ss://aes-128-gcm:c2VjcmV0@1.2.3.4:8388",
    };
    for (const auto& link : ok) EXPECT_TRUE(tunnel::parse_tunnel_link(link, std::nullopt).ok()) << link;
}

TEST(TunnelLink, SchemeTest) {
    const std::pair<const char*, bool> cases[] = {
        {"ss://x", true},        {"SS://x", true},       {"  hy2://x  ", true}, {"vless://", true},
        {"VMess://abc", true},   {"trojan://a@b", true}, {"Hysteria2://", true}, {"http://x", false},
        {"ss:/x", false},        {"", false},            {"ssr://x", false},    {"wireguard://x", true},
        {"TUIC://x", true},      {"trojan-go://x", true}, {"hysteria://x", true}, {"AnyTLS://x", true},
        {"hysteria2+realm://x", true}, {"hysteria2+x://x", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tunnel::is_tunnel_link(text), want) << text;
}

TEST(TunnelLink, Refusals) {
    struct Case {
        std::string link;
        std::optional<std::uint16_t> engine;
        const char* code;
    };
    const std::string pin(64, 'a');
    const Case cases[] = {
        // envelope
        {"", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://pw@host .com:443", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://pw@host\t.com:443", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://pw@host\xC2\x85.com", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://pw@host\xE3\x80\x80.com", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://pw@host\xFF.com", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan:pw@host.com", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://pw@host.com#bad%zz", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://pw@host.com?sni=%4", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ftp://pw@host.com?sni=%4", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ftp://pw@host.com", std::nullopt, "TUNNEL_SCHEME_UNSUPPORTED"},
        {"://pw@host.com", std::nullopt, "TUNNEL_SCHEME_UNSUPPORTED"},
        // shadowsocks
        {"ss://aes-256-gcm:pw@1.2.3.4:8388?plugin=obfs-local", std::nullopt, "TUNNEL_PLUGIN_UNSUPPORTED"},
        {"ss://rc4-md5:pw@1.2.3.4:8388", std::nullopt, "TUNNEL_METHOD_UNSUPPORTED"},
        {"ss://aes-256-gcm:pw@1.2.3.4", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@1.2.3.4:", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@1.2.3.4:0", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@1.2.3.4:65536", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@1.2.3.4:+443", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm@1.2.3.4:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:@1.2.3.4:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:p%01w@1.2.3.4:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@1.2.3:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@01.2.3.4:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@::1:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@[::1:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@[::1]8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@[fe80::1%25en0]:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@bad_host.com:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@host.com.:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"SS://" + ss_b64("aes-256-gcm:pw@1.2.3.4:8388"), std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://" + ss_b64("aes-256-gcm:pw-1.2.3.4:8388"), std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://" + ss_b64("aes-256-gcm@1.2.3.4:8388"), std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://" + ss_b64("aes-256-gcm:pw\xff@1.2.3.4:8388"), std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://aes-256-gcm:pw@127.0.0.5:47123", kEngine, "TUNNEL_LOOPS_TO_VASTEL"},
        // 2022 methods: each key decodes to the method's key length
        {"ss://2022-blake3-aes-128-gcm:c2VjcmV0@1.2.3.4:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://2022-blake3-aes-256-gcm:" + std::string(kKey16) + "@1.2.3.4:8388", std::nullopt, "TUNNEL_URL_INVALID"},
        {"ss://2022-blake3-chacha20-poly1305:" + std::string(kKey16) + "@1.2.3.4:8388", std::nullopt,
         "TUNNEL_URL_INVALID"},
        {"ss://2022-blake3-aes-128-gcm:" + std::string(kKey16).substr(0, 22) + "@1.2.3.4:8388", std::nullopt,
         "TUNNEL_URL_INVALID"},
        {"ss://2022-blake3-aes-128-gcm:" + std::string(kKey16) + ":c2VjcmV0@1.2.3.4:8388", std::nullopt,
         "TUNNEL_URL_INVALID"},
        // trojan
        {"trojan://host.com:443", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://@host.com:443", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://" + std::string(257, 'p') + "@host.com", std::nullopt, "TUNNEL_URL_INVALID"},
        {"trojan://pw@host.com?security=none", std::nullopt, "TUNNEL_TLS_INSECURE"},
        {"trojan://pw@host.com?security=&security=tls", std::nullopt, "TUNNEL_TLS_INSECURE"},
        {"trojan://pw@host.com?allowInsecure=1", std::nullopt, "TUNNEL_TLS_INSECURE"},
        {"trojan://pw@1.2.3.4", std::nullopt, "TUNNEL_SNI_MISSING"},
        {"trojan://pw@host.com?type=quic", std::nullopt, "TUNNEL_TRANSPORT_UNSUPPORTED"},
        {"trojan://pw@[::1]", kEngine, "TUNNEL_SNI_MISSING"},
        {"trojan://pw@localhost:47123", kEngine, "TUNNEL_LOOPS_TO_VASTEL"},
        {"trojan://pw@LocalHost:47123", kEngine, "TUNNEL_LOOPS_TO_VASTEL"},
        {"trojan://pw@[::1]:47123", kEngine, "TUNNEL_LOOPS_TO_VASTEL"},
        // vless
        {"vless://not-a-uuid@host.com", std::nullopt, "TUNNEL_URL_INVALID"},
        {"vless://host.com", std::nullopt, "TUNNEL_URL_INVALID"},
        {std::string("vless://") + kVlessUuid + "@host.com?encryption=aes", std::nullopt, "TUNNEL_URL_INVALID"},
        {std::string("vless://") + kVlessUuid + "@host.com?encryption=None", std::nullopt, "TUNNEL_URL_INVALID"},
        {std::string("vless://") + kVlessUuid + "@host.com?flow=xtls-rprx-vision", std::nullopt, "TUNNEL_URL_INVALID"},
        {std::string("vless://") + kVlessUuid + "@host.com?flow=xtls-rprx-direct&security=tls", std::nullopt,
         "TUNNEL_URL_INVALID"},
        {std::string("vless://") + kVlessUuid + "@host.com?flow=xtls-rprx-vision&security=tls&type=ws", std::nullopt,
         "TUNNEL_URL_INVALID"},
        {std::string("vless://") + kVlessUuid + "@host.com?insecure=1", std::nullopt, "TUNNEL_TLS_INSECURE"},
        {std::string("vless://") + kVlessUuid + "@127.0.0.1:47123", kEngine, "TUNNEL_LOOPS_TO_VASTEL"},
        // hysteria2
        {"hy2://host.com", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@host.com:30000-20000", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@host.com:443-443", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@host.com:443,", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@host.com:443,,444", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@host.com:443,1-2-3", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@host.com:", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@host.com?obfs=Salamander&obfs-password=x", std::nullopt, "TUNNEL_OBFS_UNSUPPORTED"},
        {"hy2://pw@host.com?obfs=salamander", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@1.2.3.4", std::nullopt, "TUNNEL_SNI_MISSING"},
        {"hy2://pw@1.2.3.4?sni=Bad_Name", std::nullopt, "TUNNEL_URL_INVALID"},
        {"hy2://pw@host.com?pinSHA256=" + pin.substr(1), std::nullopt, "TUNNEL_PIN_INVALID"},
        {"hy2://pw@host.com?pinSHA256=" + std::string(64, 'g'), std::nullopt, "TUNNEL_PIN_INVALID"},
        {"hy2://pw@host.com?insecure=1", std::nullopt, "TUNNEL_TLS_INSECURE"},
        {"hy2://pw@host.com?insecure=true", std::nullopt, "TUNNEL_TLS_INSECURE"},
        // kinds the engine does not speak, named before their body is read
        {"hysteria://host.com:443?auth=pw&upmbps=10&downmbps=50", std::nullopt, "TUNNEL_HYSTERIA_UNSUPPORTED"},
        {"tuic://" + std::string(kVlessUuid) + ":pw@host.com:443#%zz", std::nullopt, "TUNNEL_TUIC_UNSUPPORTED"},
        {"wireguard://key@host.com:51820", std::nullopt, "TUNNEL_WG_LINK_UNSUPPORTED"},
        {"Trojan-Go://pw@host.com:443", std::nullopt, "TUNNEL_TROJAN_GO_UNSUPPORTED"},
        {"anytls://pw@host.com:443/?sni=host.com&insecure=1", std::nullopt, "TUNNEL_ANYTLS_UNSUPPORTED"},
        {"hysteria2+realm://token@realm.example.com/room", std::nullopt, "TUNNEL_HYSTERIA_REALM_UNSUPPORTED"},
        {"hy2://pw@127.0.0.1:47123,20000-30000?sni=a.com", kEngine, "TUNNEL_LOOPS_TO_VASTEL"},
    };
    for (const auto& c : cases) {
        auto r = tunnel::parse_tunnel_link(c.link, c.engine);
        ASSERT_FALSE(r.ok()) << c.link;
        EXPECT_EQ(r.error(), c.code) << c.link;
    }
}

TEST(TunnelLink, EnvelopeLengthLimit) {
    std::string head = "trojan://pw@host.com:443#n";
    std::string ok = head + std::string(8192 - head.size(), 'x');
    EXPECT_TRUE(tunnel::parse_tunnel_link("  " + ok + "\n", std::nullopt).ok());
    auto r = tunnel::parse_tunnel_link(ok + "x", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "TUNNEL_URL_INVALID");
}

TEST(TunnelLink, LoopOnlyOnEnginePort) {
    for (const char* link : {"ss://aes-256-gcm:pw@127.0.0.5:47123", "trojan://pw@[::1]:47123?sni=a.com",
                             "trojan://pw@LOCALHOST:47123"}) {
        EXPECT_EQ(tunnel::parse_tunnel_link(link, kEngine).error(), "TUNNEL_LOOPS_TO_VASTEL") << link;
        EXPECT_TRUE(tunnel::parse_tunnel_link(link, 47124).ok()) << link;
        EXPECT_TRUE(tunnel::parse_tunnel_link(link, std::nullopt).ok()) << link;
    }
}

TEST(TunnelLink, ShadowsocksForms) {
    const std::string plain = "aes-256-gcm:p@ss:w0rd";
    const char* methods[] = {"aes-128-gcm",
                             "AES-256-GCM",
                             "chacha20-ietf-poly1305",
                             "xchacha20-ietf-poly1305",
                             "2022-blake3-aes-128-gcm",
                             "2022-blake3-aes-256-gcm",
                             "2022-blake3-chacha20-poly1305"};
    for (const char* m : methods) {
        std::string key = std::string(m).find("2022") == std::string::npos ? "pw"
                          : std::string(m).find("128") != std::string::npos ? kKey16
                                                                             : kKey32;
        auto r = tunnel::parse_tunnel_link(std::string("ss://") + m + ":" + key + "@1.2.3.4:8388", std::nullopt);
        ASSERT_TRUE(r.ok()) << m << r.error();
        std::string lower = m;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(kind_of<TunnelKind::Shadowsocks>(*r).method, lower);
    }

    const std::string forms[] = {
        "ss://" + base64::encode(plain) + "@Host.Example.com:8388#My%20Box",
        "SS://" + ss_b64(plain) + "@host.example.com:8388/?plugin=#My+Box",
        "ss://aes-256-gcm:p%40ss%3Aw0rd@host.example.com:8388#My%20Box",
        "ss://" + base64::encode(plain + "@host.example.com:8388") + "#My%20Box",
        "ss://" + ss_b64(plain + "@host.example.com:8388") + "/?x=1#My%20Box",
    };
    for (const auto& link : forms) {
        auto r = tunnel::parse_tunnel_link(link, std::nullopt);
        ASSERT_TRUE(r.ok()) << link << " " << r.error();
        const auto& ss = kind_of<TunnelKind::Shadowsocks>(*r);
        EXPECT_EQ(ss.method, "aes-256-gcm");
        EXPECT_EQ(ss.password.expose(), "p@ss:w0rd") << link;
        EXPECT_EQ(r->server.server(), "host.example.com");
        EXPECT_EQ(r->port, 8388);
        EXPECT_EQ(r->name, "My Box");
        EXPECT_EQ(r->display_name(), "My Box");
        EXPECT_EQ(r->secrets().size(), 1u);
    }
}

TEST(TunnelLink, TrojanDefaults) {
    auto r = tunnel::parse_tunnel_link("trojan://p%20w@Host.Example.com", std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& t = kind_of<TunnelKind::Trojan>(*r);
    EXPECT_EQ(r->port, 443);
    EXPECT_EQ(t.password.expose(), "p w");
    EXPECT_EQ(t.tls.sni, "host.example.com");
    EXPECT_TRUE(std::holds_alternative<Transport::Tcp>(t.transport.value));
    EXPECT_FALSE(r->name);
    EXPECT_EQ(r->display_name(), "host.example.com:443");

    auto ws = tunnel::parse_tunnel_link("trojan://pw@[2001:DB8::1]:8443?sni=a.com&type=ws&host=CDN.a.com&path=%2Fws",
                                        std::nullopt);
    ASSERT_TRUE(ws.ok()) << ws.error();
    EXPECT_EQ(ws->server.server(), "2001:db8::1");
    EXPECT_EQ(ws->display_name(), "2001:db8::1:8443");
    const auto& w = std::get<Transport::Ws>(kind_of<TunnelKind::Trojan>(*ws).transport.value);
    EXPECT_EQ(w.host, "cdn.a.com");
    EXPECT_EQ(w.path, "/ws");
}

TEST(TunnelLink, FragmentName) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"#" + std::string(40, 'n'), std::string(40, 'n')},
        {"#" + std::string(41, 'n'), std::nullopt},
        {"#%20%20trim%20", "trim"},
        {"#%E4%B8%AD%E6%96%87", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"#a%01b", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [frag, want] : cases) {
        auto r = tunnel::parse_tunnel_link("trojan://pw@host.com" + frag, std::nullopt);
        ASSERT_TRUE(r.ok()) << frag;
        EXPECT_EQ(r->name, want) << frag;
    }
}

TEST(TunnelLink, Vless) {
    const std::string base = std::string("vless://") + kVlessUuid + "@host.com";
    auto plain = tunnel::parse_tunnel_link(base + "?encryption=none", std::nullopt);
    ASSERT_TRUE(plain.ok()) << plain.error();
    const auto& v = kind_of<TunnelKind::Vless>(*plain);
    EXPECT_EQ(v.uuid.expose(), kVlessUuid);
    EXPECT_FALSE(v.tls);
    EXPECT_FALSE(v.flow);

    auto vision = tunnel::parse_tunnel_link(base + "?flow=xtls-rprx-vision&security=tls", std::nullopt);
    ASSERT_TRUE(vision.ok()) << vision.error();
    EXPECT_EQ(kind_of<TunnelKind::Vless>(*vision).flow, "xtls-rprx-vision");

    const std::string pbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
    auto reality = tunnel::parse_tunnel_link(
        std::string("vless://") + "B831381D-6324-4D53-AD4F-8CDA48B30811@1.2.3.4:443?security=reality&sni=www.apple.com"
            "&pbk=" + pbk + "&sid=0a1B&flow=xtls-rprx-vision",
        std::nullopt);
    ASSERT_TRUE(reality.ok()) << reality.error();
    const auto& rv = kind_of<TunnelKind::Vless>(*reality);
    EXPECT_EQ(rv.uuid.expose(), "B831381D-6324-4D53-AD4F-8CDA48B30811");
    ASSERT_TRUE(rv.tls && rv.tls->reality);
    EXPECT_EQ(rv.tls->reality->public_key, pbk);
    EXPECT_EQ(rv.tls->reality->short_id, "0a1B");
    EXPECT_EQ(rv.tls->fp, "chrome");
}

TEST(TunnelLink, Hysteria2) {
    struct Case {
        std::string ports;
        std::uint16_t port;
        std::vector<PortRange> ranges;
    };
    const Case cases[] = {
        {"", 443, {}},
        {":8443", 8443, {}},
        {":443,20000-30000", 443, {{20000, 30000}}},
        {":20000-30000", 20000, {{20000, 30000}}},
        {":20000-30000,443,444,40000-45000", 443, {{20000, 30000}, {444, 444}, {40000, 45000}}},
    };
    for (const auto& c : cases) {
        auto r = tunnel::parse_tunnel_link("hysteria2://pw@host.com" + c.ports, std::nullopt);
        ASSERT_TRUE(r.ok()) << c.ports << r.error();
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(kind_of<TunnelKind::Hysteria2>(*r).ports, c.ranges) << c.ports;
    }

    auto r = tunnel::parse_tunnel_link(
        "hy2://p%2Bw@1.2.3.4:443?sni=Hy.Example.com&obfs=salamander&obfs-password=ob%20fs&alpn=h2&fp=chrome", std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& h = kind_of<TunnelKind::Hysteria2>(*r);
    EXPECT_EQ(h.password.expose(), "p+w");
    ASSERT_TRUE(h.obfs_password);
    EXPECT_EQ(h.obfs_password->expose(), "ob fs");
    EXPECT_EQ(h.tls.sni, "hy.example.com");
    EXPECT_EQ(h.tls.alpn, std::vector<std::string>{"h3"});
    EXPECT_FALSE(h.tls.fp);
    EXPECT_FALSE(h.up_mbps);
    EXPECT_FALSE(h.down_mbps);
    auto secrets = r->secrets();
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets[0].expose(), "p+w");
    EXPECT_EQ(secrets[1].expose(), "ob fs");

    // The engine pins only a public-key hash, never the certificate hash a
    // link gives: a well-formed pin is refused with its own code.
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += (i ? ":" : "") + std::string("a") + std::to_string(i % 10);
    for (std::string q : {"?pinSHA256=" + hex, "?insecure=1&pinSHA256=" + hex}) {
        auto pinned = tunnel::parse_tunnel_link("hy2://pw@host.com" + q, std::nullopt);
        ASSERT_FALSE(pinned.ok()) << q;
        EXPECT_EQ(pinned.error(), "TUNNEL_PIN_UNSUPPORTED") << q;
    }
    auto bad_pin = tunnel::parse_tunnel_link("hy2://pw@host.com?pinSHA256=abcd", std::nullopt);
    ASSERT_FALSE(bad_pin.ok());
    EXPECT_EQ(bad_pin.error(), "TUNNEL_PIN_INVALID");
    EXPECT_TRUE(tunnel::parse_tunnel_link("hy2://pw@host.com?insecure=0", std::nullopt).ok());
    EXPECT_EQ(tunnel::parse_tunnel_link("hy2://pw@host.com?insecure=1", std::nullopt).error(), "TUNNEL_TLS_INSECURE");

    // Rates only when the link gives them.
    struct Rate {
        const char* query;
        std::optional<std::uint32_t> up, down;
        bool ok;
    };
    const Rate rates[] = {
        {"?upmbps=20&downmbps=100", 20, 100, true},
        {"?downmbps=10000", std::nullopt, 10000, true},
        {"?upmbps=1", 1, std::nullopt, true},
        {"?upmbps=0", {}, {}, false},
        {"?downmbps=10001", {}, {}, false},
        {"?upmbps=%2B5", {}, {}, false},
        {"?upmbps=5mbps", {}, {}, false},
    };
    for (const auto& c : rates) {
        auto rated = tunnel::parse_tunnel_link(std::string("hy2://pw@host.com") + c.query, std::nullopt);
        ASSERT_EQ(rated.ok(), c.ok) << c.query;
        if (!c.ok) {
            EXPECT_EQ(rated.error(), "TUNNEL_URL_INVALID") << c.query;
            continue;
        }
        EXPECT_EQ(kind_of<TunnelKind::Hysteria2>(*rated).up_mbps, c.up) << c.query;
        EXPECT_EQ(kind_of<TunnelKind::Hysteria2>(*rated).down_mbps, c.down) << c.query;
    }
}

TEST(TunnelLink, FingerprintIgnoresCredentialsAndName) {
    auto a = tunnel::parse_tunnel_link("trojan://one@host.com:443?sni=x.com#A", std::nullopt);
    auto b = tunnel::parse_tunnel_link("trojan://two@HOST.com#B", std::nullopt);
    auto c = tunnel::parse_tunnel_link("trojan://one@host.com:444", std::nullopt);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(a->fingerprint, b->fingerprint);
    EXPECT_NE(a->fingerprint, c->fingerprint);
    EXPECT_EQ(a->fingerprint, sha256_hex("trojan|host.com|443").substr(0, 12));
    auto v6 = tunnel::parse_tunnel_link("ss://aes-128-gcm:pw@[2001:0db8:0:0::1]:8388", std::nullopt);
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->fingerprint, sha256_hex("shadowsocks|2001:db8::1|8388").substr(0, 12));
}

TEST(TunnelHelpers, Decoders) {
    EXPECT_EQ(*tunnel::b64_decode_any(" aGk= "), "hi");
    EXPECT_EQ(*tunnel::b64_decode_any("aGk"), "hi");
    EXPECT_EQ(*tunnel::b64_decode_any("-_8"), "\xfb\xff");
    EXPECT_EQ(*tunnel::b64_decode_any("+/8="), "\xfb\xff");
    EXPECT_FALSE(tunnel::b64_decode_any("aGl"));   // spare bits set
    EXPECT_FALSE(tunnel::b64_decode_any("a"));
    EXPECT_FALSE(tunnel::b64_decode_any("+_8"));   // mixed alphabets
    EXPECT_EQ(*tunnel::percent_decode("a+b%2Bc%e4%b8%ad"), "a b+c\xE4\xB8\xAD");
    for (const char* bad : {"%", "%4", "%zz", "%ff"}) EXPECT_FALSE(tunnel::percent_decode(bad).ok()) << bad;

    EXPECT_TRUE(tunnel::uuid_ok(kVlessUuid));
    EXPECT_FALSE(tunnel::uuid_ok("b831381d-6324-4d53-ad4f-8cda48b3081"));
    EXPECT_FALSE(tunnel::uuid_ok("b831381d-6324-4d53-ad4f_8cda48b30811"));
    EXPECT_FALSE(tunnel::uuid_ok("g831381d-6324-4d53-ad4f-8cda48b30811"));

    tunnel::QueryPairs q = {{"a", ""}, {"a", "x"}, {"B", "y"}};
    EXPECT_FALSE(tunnel::query_get(q, "a"));
    EXPECT_FALSE(tunnel::query_get(q, "b"));
    EXPECT_EQ(tunnel::query_get(q, "B"), "y");
}
