#include "engine/render_tunnel.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "engine/audit.hpp"
#include "render_exit_support.hpp"

namespace vorlo {
namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kPbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPsk = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

RenderParams tunnel_params(SingBoxVersion v = {1, 13}, std::uint32_t rate = 10, std::uint16_t port = 47123) {
    RenderParams p;
    p.hy2_up_mbps = rate;
    p.version = v;
    p.port = port;
    return p;
}

Tunnel link(const std::string& text) {
    auto t = tunnel::parse_tunnel_link(text, std::nullopt);
    EXPECT_TRUE(t.ok()) << text << " " << (t.ok() ? "" : t.error());
    return t.ok() ? std::move(*t) : Tunnel{};
}

std::string vmess_link() {
    nlohmann::json j = {{"add", "vm.example.com"}, {"port", 8443},          {"id", kUuid},
                        {"aid", "0"},              {"scy", "aes-128-gcm"},  {"net", "grpc"},
                        {"serviceName", "svc"},    {"tls", "tls"},          {"sni", "vm.example.com"},
                        {"alpn", "h2"}};
    return "vmess://" + base64::encode(j.dump());
}

Tunnel wg(const std::string& endpoint, const std::string& extra_iface = "", const std::string& extra_peer = "") {
    std::string text = "[Interface]\nPrivateKey = " + kPriv + "\nAddress = 10.0.0.2, fd00::2/64\n" + extra_iface +
                       "[Peer]\nPublicKey = " + kPub + "\nEndpoint = " + endpoint + "\n" + extra_peer;
    auto t = tunnel::parse_wg_quick("Home.conf", text, std::nullopt);
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
    return t.ok() ? std::move(*t) : Tunnel{};
}

nlohmann::json doc_of(const RenderedConfig& c) { return nlohmann::json::parse(c.json); }

}  // namespace

TEST(RenderTunnel, FixturesForEveryKind) {
    struct Case {
        const char* fixture;
        Tunnel tunnel;
        SingBoxVersion version;
        std::vector<std::string> secrets;
    };
    Case cases[] = {
        {"tunnel/hysteria2-hops-obfs-1.15.json",
         link("hy2://pw%21@hy.example.com:443,20000-30000,40000-45000?obfs=salamander&obfs-password=ob"),
         {1, 15}, {"pw!", "ob"}},
        {"tunnel/shadowsocks-ipv4.json",
         link("ss://2022-blake3-aes-128-gcm:AAECAwQFBgcICQoLDA0ODw%3D%3D@203.0.113.9:8388#SS"), {1, 13},
         {"AAECAwQFBgcICQoLDA0ODw=="}},
        {"tunnel/trojan-ws-name.json",
         link("trojan://tr-pass@tr.example.com?type=ws&host=cdn.example.com&path=%2Fws%3Fed%3D2048&alpn=h2,http/1.1"
              "&fp=firefox"),
         {1, 13}, {"tr-pass"}},
        {"tunnel/vless-reality-ipv6.json",
         link(std::string("vless://") + kUuid + "@[2001:db8::1]:443?security=reality&sni=www.apple.com&pbk=" + kPbk +
              "&sid=0a1b&flow=xtls-rprx-vision&encryption=none"),
         {1, 13}, {kUuid}},
        {"tunnel/vmess-grpc-tls.json", link(vmess_link()), {1, 13}, {kUuid}},
        {"tunnel/wireguard-name-psk.json", wg("vpn.example.com:51820", "", "PresharedKey = " + kPsk + "\n"), {1, 13},
         {kPriv, kPsk}},
        {"tunnel/wireguard-ipv4-dns6.json",
         wg("198.51.100.4:51820", "DNS = fd00::53\nMTU = 1280\n", "AllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 0\n"),
         {1, 13}, {kPriv}},
    };
    for (auto& c : cases) {
        auto r = render::render_tunnel(c.tunnel, tunnel_params(c.version));
        ASSERT_TRUE(r.ok()) << c.fixture << " " << r.error();
        test::expect_fixture(c.fixture, r->json);
        EXPECT_TRUE(render::audit(doc_of(*r)).ok()) << c.fixture;
        test::expect_engine_accepts(r->json);
        EXPECT_EQ(r->mode, Mode(Mode::Kind::Proxy));
        EXPECT_EQ(r->port, 47123);
        std::vector<std::string> got;
        for (const auto& s : r->secrets) got.push_back(s.expose());
        EXPECT_EQ(got, c.secrets) << c.fixture;
    }
}

TEST(RenderTunnel, Failures) {
    const Tunnel hy2 = link("hy2://pw@hy.example.com");
    const Tunnel trojan = link("trojan://pw@tr.example.com");
    struct Case {
        const Tunnel* tunnel;
        RenderParams params;
        const char* code;
    };
    const Case cases[] = {
        {&hy2, tunnel_params({1, 13}, 0), "RENDER_HY2_RATE_INVALID"},
        {&hy2, tunnel_params({1, 13}, 10001), "RENDER_HY2_RATE_INVALID"},
        {&hy2, tunnel_params({1, 13}, 0, 80), "RENDER_PORT_INVALID"},
        {&hy2, tunnel_params({1, 12}, 0), "SING_BOX_VERSION_UNSUPPORTED"},
        {&trojan, tunnel_params({1, 13}, 10, 1023), "RENDER_PORT_INVALID"},
    };
    for (const auto& c : cases) {
        auto r = render::render_tunnel(*c.tunnel, c.params);
        ASSERT_FALSE(r.ok()) << c.code;
        EXPECT_EQ(r.error(), c.code);
    }
}

TEST(RenderTunnel, RatesPortsAndOptionalKeys) {
    // A share link's hysteria2 runs with BBR unless the link gives rates; the
    // path rate is for key-file carriers only.
    const Tunnel hy2 = link("hy2://pw@1.2.3.4?sni=hy.example.com");
    for (std::uint32_t rate : {1u, 10u, 10000u}) {
        auto r = render::render_tunnel(hy2, tunnel_params({1, 13}, rate));
        ASSERT_TRUE(r.ok()) << rate;
        auto out = doc_of(*r)["outbounds"][0];
        EXPECT_FALSE(out.contains("up_mbps"));
        EXPECT_FALSE(out.contains("down_mbps"));
        EXPECT_FALSE(out.contains("server_ports"));
        EXPECT_FALSE(out.contains("hop_interval"));
        EXPECT_FALSE(out.contains("obfs"));
        EXPECT_FALSE(doc_of(*r).contains("dns"));
    }
    EXPECT_TRUE(render::render_tunnel(link("trojan://pw@tr.example.com"), tunnel_params({1, 13}, 0)).ok());

    auto rated = render::render_tunnel(link("hy2://pw@hy.example.com?upmbps=30&downmbps=200"), tunnel_params());
    ASSERT_TRUE(rated.ok());
    EXPECT_EQ(doc_of(*rated)["outbounds"][0]["up_mbps"], 30);
    EXPECT_EQ(doc_of(*rated)["outbounds"][0]["down_mbps"], 200);

    // Every listed port goes into "server_ports": the engine ignores
    // "server_port" once that is set.
    struct Ports {
        const char* ports;
        std::vector<std::string> want;
    };
    const Ports port_cases[] = {
        {":443,8443", {"443:443", "8443:8443"}},
        {":443,20000-30000", {"443:443", "20000:30000"}},
        {":20000-30000,40000-45000", {"20000:30000", "40000:45000"}},
        {":20000-30000,443", {"443:443", "20000:30000"}},
    };
    for (const auto& c : port_cases) {
        auto r = render::render_tunnel(link(std::string("hy2://pw@hy.example.com") + c.ports), tunnel_params());
        ASSERT_TRUE(r.ok()) << c.ports;
        auto out = doc_of(*r)["outbounds"][0];
        EXPECT_EQ(out["server_ports"], nlohmann::json(c.want)) << c.ports;
        EXPECT_EQ(out["hop_interval"], "30s");
    }

    auto vl = render::render_tunnel(link(std::string("vless://") + kUuid + "@1.2.3.4:443"), tunnel_params());
    ASSERT_TRUE(vl.ok());
    EXPECT_FALSE(doc_of(*vl)["outbounds"][0].contains("tls"));
    EXPECT_FALSE(doc_of(*vl)["outbounds"][0].contains("transport"));
    test::expect_engine_accepts(vl->json);

    nlohmann::json plain_vmess = {{"add", "1.2.3.4"}, {"port", "80"}, {"id", kUuid}};
    auto vm = render::render_tunnel(link("vmess://" + base64::encode(plain_vmess.dump())), tunnel_params());
    ASSERT_TRUE(vm.ok());
    auto out = doc_of(*vm)["outbounds"][0];
    EXPECT_EQ(out["alter_id"], 0);
    EXPECT_EQ(out["security"], "auto");
    EXPECT_FALSE(out.contains("tls"));
    EXPECT_FALSE(out.contains("transport"));
}

TEST(RenderTunnel, WireGuardDefaults) {
    auto r = render::render_tunnel(wg("198.51.100.4:51820"), tunnel_params());
    ASSERT_TRUE(r.ok()) << r.error();
    auto doc = doc_of(*r);
    EXPECT_EQ(doc["dns"]["servers"].size(), 1u);
    EXPECT_EQ(doc["dns"]["servers"][0]["server"], "1.1.1.1");
    EXPECT_EQ(doc["route"]["default_domain_resolver"], "vastel-tunnel-dns");
    EXPECT_EQ(doc["outbounds"], nlohmann::json::array());
    EXPECT_FALSE(doc["endpoints"][0].contains("domain_resolver"));
    EXPECT_FALSE(doc["endpoints"][0]["peers"][0].contains("pre_shared_key"));
    EXPECT_EQ(doc["endpoints"][0]["peers"][0]["persistent_keepalive_interval"], 25);
    EXPECT_EQ(doc["endpoints"][0]["mtu"], 1408);
}

TEST(TlsBlock, Objects) {
    const std::pair<Tls, std::string> cases[] = {
        {Tls{"a.com", {}, std::nullopt, std::nullopt}, R"({"enabled":true,"server_name":"a.com"})"},
        {Tls{"", {}, std::nullopt, std::nullopt}, R"({"enabled":true,"server_name":""})"},
        {Tls{"a.com", {"h2", "http/1.1"}, "chrome", Reality{kPbk, ""}},
         R"({"alpn":["h2","http/1.1"],"enabled":true,"reality":{"enabled":true,)"
         R"("public_key":")" + kPbk +
             R"(","short_id":""},"server_name":"a.com","utls":{"enabled":true,"fingerprint":"chrome"}})"},
    };
    for (const auto& [tls, want] : cases) EXPECT_EQ(render::tls_json(tls).dump(), want);
}

TEST(TransportBlock, Objects) {
    using T = Transport;
    const std::pair<Transport, std::string> cases[] = {
        {T{T::Ws{std::nullopt, "/"}}, R"({"path":"/","type":"ws"})"},
        {T{T::Ws{"h.com", "/w"}}, R"({"headers":{"Host":"h.com"},"path":"/w","type":"ws"})"},
        {T{T::Ws{std::nullopt, "/w", 2048}},
         R"({"early_data_header_name":"Sec-WebSocket-Protocol","max_early_data":2048,"path":"/w","type":"ws"})"},
        {T{T::Grpc{""}}, R"({"service_name":"","type":"grpc"})"},
        {T{T::HttpUpgrade{"h.com", "/u"}}, R"({"host":"h.com","path":"/u","type":"httpupgrade"})"},
        {T{T::HttpUpgrade{std::nullopt, "/u"}}, R"({"path":"/u","type":"httpupgrade"})"},
        {T{T::Http{"h.com", "/"}}, R"({"host":["h.com"],"path":"/","type":"http"})"},
        {T{T::Http{std::nullopt, "/"}}, R"({"path":"/","type":"http"})"},
    };
    for (const auto& [t, want] : cases) {
        auto r = render::transport_json(t);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dump(), want);
    }
    EXPECT_FALSE(render::transport_json(T{T::Tcp{}}));
}

}  // namespace vorlo
