// Every exit the parsers accept runs on the engine: real-looking share links,
// proxies, quick configurations and key files go through the parser and the
// renderer for several engine versions, then through the strict stand-in's
// `check` and `run`. An input the engine could not run is refused by its
// parser, with that parser's code.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "engine/render.hpp"
#include "engine/render_identity.hpp"
#include "engine/render_tunnel.hpp"
#include "exit/carrier.hpp"
#include "exit/identity.hpp"
#include "exit/identity_checks.hpp"
#include "exit/proxy.hpp"
#include "exit/tunnel.hpp"
#include "render_exit_support.hpp"
#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/key_files.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

// A named namespace: the test files of a module are compiled together.
namespace vorlo::engine_accepts {

using namespace std::chrono_literals;

const SingBoxVersion kVersions[] = {{1, 13}, {1, 14}, {1, 15}};

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456";
constexpr const char* kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
constexpr const char* kPub = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// Base64 keys of 16 and 32 bytes, percent-encoded as links carry them.
constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw%3D%3D";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D";

std::string vless(const std::string& rest) { return std::string("vless://") + kUuid + "@" + rest; }

std::string vmess(const nlohmann::json& fields) {
    nlohmann::json j = {{"v", "2"}, {"ps", "vm"}, {"add", "vm.example.com"}, {"port", "443"}, {"id", kUuid}};
    j.update(fields);
    return "vmess://" + base64::encode(j.dump());
}

std::string wg_quick(const std::string& address, const std::string& allowed) {
    return std::string("[Interface]\nPrivateKey = ") + kPriv + "\nAddress = " + address + "\nDNS = 1.1.1.1\n\n[Peer]\n" +
           "PublicKey = " + kPub + "\nAllowedIPs = " + allowed + "\nEndpoint = 198.51.100.4:51820\n";
}

enum class Kind { Link, Proxy, WgQuick };

struct Input {
    const char* name;
    Kind kind;
    std::string text;
    const char* refused = nullptr;  // the parser's code when the engine could not run it
};

const std::vector<Input>& inputs() {
    static const std::vector<Input> list = {
        // the user's own proxies
        {"socks5", Kind::Proxy, "socks5://10.0.0.2:1080"},
        {"socks5 with credentials", Kind::Proxy, "socks5://alice:s3cr%40t@proxy.example.net:1080"},
        {"http", Kind::Proxy, "http://proxy.example.net:3128"},
        {"http with credentials over IPv6", Kind::Proxy, "http://bob:pa55@[2001:db8::1]:8080"},
        // VLESS
        {"vless reality vision", Kind::Link,
         vless("203.0.113.5:443?security=reality&sni=www.apple.com&pbk=" + std::string(kPbk) +
               "&sid=0a1b&fp=chrome&flow=xtls-rprx-vision&type=tcp&encryption=none#Reality")},
        {"vless reality without short id", Kind::Link,
         vless("[2001:db8::5]:443?security=reality&sni=www.apple.com&pbk=" + std::string(kPbk))},
        {"vless reality odd short id", Kind::Link,
         vless("203.0.113.5:443?security=reality&sni=www.apple.com&pbk=" + std::string(kPbk) + "&sid=abc"),
         "TUNNEL_URL_INVALID"},
        {"vless tls ws early data", Kind::Link,
         vless("cdn.example.com:443?security=tls&type=ws&host=cdn.example.com&path=%2Fws%3Fed%3D2048&fp=randomized")},
        {"vless tls grpc", Kind::Link, vless("g.example.com:443?security=tls&type=grpc&serviceName=grpcsvc&fp=360")},
        {"vless httpupgrade", Kind::Link,
         vless("u.example.com:80?type=httpupgrade&host=u.example.com&path=%2Fup%3Fed%3D2048")},
        {"vless h2", Kind::Link, vless("h.example.com:443?security=tls&type=http&path=%2Fh2&host=h.example.com")},
        {"vless unknown fingerprint", Kind::Link, vless("h.example.com:443?security=tls&fp=randomizednoalpn"),
         "TUNNEL_URL_INVALID"},
        // VMess
        {"vmess ws tls", Kind::Link,
         vmess({{"net", "ws"}, {"path", "/vm?ed=2048"}, {"host", "cdn.example.com"}, {"tls", "tls"}, {"fp", "safari"}})},
        {"vmess grpc name in path", Kind::Link, vmess({{"net", "grpc"}, {"path", "vmsvc"}, {"tls", "tls"}, {"scy", "zero"}})},
        {"vmess plain tcp", Kind::Link, vmess({{"add", "203.0.113.9"}, {"port", 8080}, {"aid", "0"}, {"scy", "none"}})},
        // trojan
        {"trojan", Kind::Link, "trojan://tr-pass@tr.example.com:443?sni=tr.example.com#Trojan"},
        {"trojan ws", Kind::Link, "trojan://tr-pass@tr.example.com?type=ws&path=%2Fws&host=cdn.example.com&alpn=h2,http/1.1"},
        // shadowsocks, each method
        {"ss aes-128-gcm", Kind::Link, "ss://aes-128-gcm:pw@203.0.113.9:8388#SS"},
        {"ss aes-256-gcm base64", Kind::Link, "ss://" + base64::encode("aes-256-gcm:pw") + "@ss.example.com:8388"},
        {"ss chacha20", Kind::Link, "ss://chacha20-ietf-poly1305:pw@203.0.113.9:8388"},
        {"ss xchacha20", Kind::Link, "ss://xchacha20-ietf-poly1305:pw@203.0.113.9:8388"},
        {"ss 2022 aes-128", Kind::Link, "ss://2022-blake3-aes-128-gcm:" + std::string(kKey16) + "@203.0.113.9:8388"},
        {"ss 2022 aes-256", Kind::Link, "ss://2022-blake3-aes-256-gcm:" + std::string(kKey32) + "@203.0.113.9:8388"},
        {"ss 2022 chacha20", Kind::Link,
         "ss://2022-blake3-chacha20-poly1305:" + std::string(kKey32) + "@203.0.113.9:8388"},
        {"ss 2022 short key", Kind::Link, "ss://2022-blake3-aes-128-gcm:c2VjcmV0@203.0.113.9:8388", "TUNNEL_URL_INVALID"},
        // hysteria2
        {"hy2", Kind::Link, "hy2://pw@hy.example.com:443#Hy"},
        {"hy2 hops and obfs", Kind::Link,
         "hysteria2://pw@hy.example.com:443,20000-30000?obfs=salamander&obfs-password=ob"},
        {"hy2 two ports", Kind::Link, "hy2://pw@203.0.113.9:443,8443?sni=hy.example.com"},
        {"hy2 ranges only", Kind::Link, "hy2://pw@hy.example.com:20000-30000,40000-45000"},
        {"hy2 rates", Kind::Link, "hy2://pw@hy.example.com?upmbps=30&downmbps=200"},
        {"hy2 pin", Kind::Link, "hy2://pw@hy.example.com?pinSHA256=" + std::string(64, 'a'), "TUNNEL_PIN_UNSUPPORTED"},
        // The engine would send the "?" of a path percent-encoded.
        {"vless ws path with a token", Kind::Link,
         "vless://d342d11e-d424-4583-b36e-524ab1f0afa4@cdn.example.com:443?security=tls&type=ws&path=%2Fws%3Ftoken%3Dabc",
         "TUNNEL_WS_PATH_QUERY"},
        // WireGuard quick configurations
        {"wg bare allowed ips", Kind::WgQuick, wg_quick("10.8.0.2", "10.8.0.1")},
        {"wg ipv4 prefixes", Kind::WgQuick, wg_quick("10.8.0.2/24", "0.0.0.0/0")},
        {"wg ipv6 prefixes", Kind::WgQuick, wg_quick("10.8.0.2/32, fd00::2/64", "0.0.0.0/0, ::/0, fd00::1")},
        {"wg signed prefix", Kind::WgQuick, wg_quick("10.8.0.2", "10.8.0.1/+32"), "TUNNEL_WG_INVALID"},
        {"wg ipv4 prefix past 32", Kind::WgQuick, wg_quick("10.8.0.6/48", "0.0.0.0/0"), "TUNNEL_WG_INVALID"},
    };
    return list;
}

Result<RenderedConfig> parse_and_render(const Input& in, const RenderParams& params) {
    switch (in.kind) {
        case Kind::Proxy: {
            VORLO_TRY(UserProxy p, proxy::parse_user_proxy(in.text));
            return render::render_proxy(p, params);
        }
        case Kind::Link: {
            VORLO_TRY(Tunnel t, tunnel::parse_tunnel_link(in.text, std::nullopt));
            return render::render_tunnel(t, params);
        }
        case Kind::WgQuick: {
            VORLO_TRY(Tunnel t, tunnel::parse_wg_quick("Office.conf", in.text, std::nullopt));
            return render::render_tunnel(t, params);
        }
    }
    return err("unreachable");
}

RenderParams params_for(SingBoxVersion v, std::uint16_t port = 47123) {
    RenderParams p;
    p.version = v;
    p.port = port;
    return p;
}

// Starts the stand-in on the configuration and waits for both inbounds.
void expect_engine_runs(const std::string& config, std::uint16_t port) {
    vorlo::testing::TempDir dir;
    vorlo::testing::Child engine({VORLO_SING_BOX, "run", "-c", "stdin", "--disable-color", "-D", dir.str()},
                                 {"PATH=/usr/bin:/bin"}, config, dir.str() + "/engine.log");
    EXPECT_TRUE(vorlo::testing::wait_port(port, false, 30s)) << vorlo::testing::slurp(dir.str() + "/engine.log");
    EXPECT_TRUE(vorlo::testing::wait_port(port, true, 30s));
    EXPECT_TRUE(engine.running());
    engine.stop();
}

TEST(EngineAccepts, EveryParsedExitOnEveryVersion) {
    for (const auto& in : inputs()) {
        SCOPED_TRACE(in.name);
        auto first = parse_and_render(in, params_for(kVersions[0]));
        if (in.refused) {
            ASSERT_FALSE(first.ok());
            EXPECT_EQ(first.error(), in.refused);
            continue;
        }
        ASSERT_TRUE(first.ok()) << first.error();
        for (SingBoxVersion v : kVersions) {
            SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
            auto r = parse_and_render(in, params_for(v));
            ASSERT_TRUE(r.ok()) << r.error();
            test::expect_engine_accepts(r->json);
        }
        std::uint16_t port = vorlo::testing::free_port();
        auto run = parse_and_render(in, params_for(kVersions[0], port));
        ASSERT_TRUE(run.ok());
        expect_engine_runs(run->json, port);
    }
}

// Links as providers and the protocols' own clients write them, with what
// the engine is given for each: a "+" in the userinfo is itself (only a
// query's form encoding makes it a blank), "insecure=false" keeps the
// certificate checked, and a WebSocket path keeps its own query.
TEST(EngineAccepts, ProviderLinksRenderAsWritten) {
    struct Case {
        const char* name;
        std::string link;
        std::vector<std::pair<const char*, nlohmann::json>> want;  // JSON pointer into the upstream; null: absent
    };
    const Case cases[] = {
        {"hysteria2 password with plus", "hysteria2://pass+word@hy.example.com:443/",
         {{"/password", "pass+word"}}},
        {"trojan password with plus", "trojan://pass+word@tj.example.com:443", {{"/password", "pass+word"}}},
        {"ss password with escape and plus", "ss://aes-256-gcm:p%40ss+word@203.0.113.9:8388",
         {{"/method", "aes-256-gcm"}, {"/password", "p@ss+word"}}},
        {"ss 2022 key as Go writes userinfo",
         "ss://2022-blake3-aes-256-gcm:YctPZ6U7xPPcU+gp3u+0tx%2FtRizJN9K8y+uKlW2qjlI=@203.0.113.9:8388",
         {{"/method", "2022-blake3-aes-256-gcm"}, {"/password", "YctPZ6U7xPPcU+gp3u+0tx/tRizJN9K8y+uKlW2qjlI="}}},
        {"hy2 obfs password in the query", "hy2://pw@hy.example.com?obfs=salamander&obfs-password=a+b",
         {{"/obfs/password", "a b"}}},
        {"hysteria2 insecure false", "hysteria2://pw@hy.example.com:443/?insecure=false&sni=hy.example.com",
         {{"/tls/server_name", "hy.example.com"}, {"/tls/insecure", nullptr}}},
        {"trojan insecure false", "trojan://pw@tj.example.com:443?security=tls&insecure=FALSE",
         {{"/tls/enabled", true}, {"/tls/insecure", nullptr}}},
        {"vless ws early data with its header named",
         vless("cdn.example.com:443?security=tls&type=ws&path=%2Fws%3Fed%3D2048%26eh%3DSec-WebSocket-Protocol"),
         {{"/transport/path", "/ws"},
          {"/transport/max_early_data", 2048},
          {"/transport/early_data_header_name", "Sec-WebSocket-Protocol"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = tunnel::parse_tunnel_link(c.link, std::nullopt);
        ASSERT_TRUE(t.ok()) << t.error();
        auto r = render::render_tunnel(*t, params_for(kVersions[0]));
        ASSERT_TRUE(r.ok()) << r.error();
        const auto doc = nlohmann::json::parse(r->json);
        const nlohmann::json* up = nullptr;
        for (const auto& o : doc["outbounds"])
            if (o.value("tag", "") == "vastel-upstream") up = &o;
        ASSERT_TRUE(up) << r->json;
        for (const auto& [pointer, value] : c.want) {
            const nlohmann::json::json_pointer at(pointer);
            if (value.is_null()) {
                EXPECT_FALSE(up->contains(at)) << pointer << " in " << up->dump();
            } else {
                ASSERT_TRUE(up->contains(at)) << pointer << " in " << up->dump();
                EXPECT_EQ(up->at(at), value) << pointer;
            }
        }
        test::expect_engine_accepts(r->json);
    }
}

// The key file with its hysteria2 row's main port changed: outside the
// hopping range (the shared row's 443) or inside it.
Result<Identity> key_file_with_hy2_port(const std::string& port) {
    std::string line = vorlo::testing::hy2_line();
    const std::string main = "|port=443|";
    line.replace(line.find(main), main.size(), "|port=" + port + "|");
    const std::string text = vorlo::testing::key_file(line);
    return identity::parse_identity("exit.conf", identity::normalize_newlines(text), *CivilDate::make(2026, 6, 1));
}

TEST(EngineAccepts, Hy2CarrierRowPorts) {
    struct Case {
        const char* port;
        nlohmann::json server_ports;
    };
    const Case cases[] = {
        {"443", {"443:443", "20000:30000"}},
        {"25000", {"20000:30000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        auto identity = key_file_with_hy2_port(c.port);
        ASSERT_TRUE(identity.ok()) << identity.error();
        ASSERT_TRUE(identity->hy2.is_present());
        for (const char* mode : {"hy2", "hy2-direct"}) {
            for (SingBoxVersion v : kVersions) {
                auto r = render::render_identity(*identity, *Mode::parse(mode), "en0", std::nullopt, params_for(v));
                ASSERT_TRUE(r.ok()) << r.error();
                const auto doc = nlohmann::json::parse(r->json);
                EXPECT_EQ(doc["outbounds"][1]["server_ports"], c.server_ports);
                EXPECT_FALSE(doc["outbounds"][1].contains("down_mbps"));
                test::expect_engine_accepts(r->json);
            }
        }
    }
}

TEST(EngineAccepts, EveryKeyFileMode) {
    const std::string text = vorlo::testing::key_file(vorlo::testing::hy2_line());
    auto identity = identity::parse_identity("exit.conf", identity::normalize_newlines(text), *CivilDate::make(2026, 6, 1));
    ASSERT_TRUE(identity.ok()) << identity.error();
    ASSERT_TRUE(identity->hy2.is_present());
    struct Case {
        const char* mode;
        std::optional<std::string> nic;
        std::string row;
    };
    const Case cases[] = {
        {"system", std::nullopt, vorlo::testing::tcp_row("443")},
        {"direct:en0", std::nullopt, vorlo::testing::tcp_row("443")},
        {"hy2", std::nullopt, vorlo::testing::tcp_row("443")},
        {"hy2-direct", "en1", vorlo::testing::tcp_row("443")},
        {"tcp", std::nullopt, vorlo::testing::tcp_row("443")},
        {"tcp-direct", "bridge0", vorlo::testing::tcp_row("8443")},
        // a fingerprint of digits, as the engine names it
        {"tcp", std::nullopt,
         "host=203.0.113.7|port=443|uuid=" + vorlo::testing::kKeyUuid +
             "|pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_Q|sid=0a1b2c3d|sni=www.example.com|fp=360"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.row);
        auto carriers = identity::parse_tcp_carriers(c.row, identity->wireguard.endpoint_ip);
        ASSERT_EQ(carriers.size(), 1u);
        auto mode = Mode::parse(c.mode);
        ASSERT_TRUE(mode);
        for (SingBoxVersion v : kVersions) {
            auto r = render::render_identity(*identity, *mode, c.nic, carriers.front(), params_for(v));
            ASSERT_TRUE(r.ok()) << r.error();
            test::expect_engine_accepts(r->json);
        }
        std::uint16_t port = vorlo::testing::free_port();
        auto run = render::render_identity(*identity, *mode, c.nic, carriers.front(), params_for(kVersions[0], port));
        ASSERT_TRUE(run.ok());
        expect_engine_runs(run->json, port);
    }
}

}  // namespace vorlo::engine_accepts
