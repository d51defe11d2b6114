#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "exit/tunnel.hpp"

using namespace vorlo;

namespace {

constexpr const char* kVmessUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Leaves out net, tls, aid and scy so that Defaults sees the parser's own choices. The host is in
// mixed case to show that it comes back lower-cased, and the port is text because Fields covers
// the number form.
nlohmann::json base_fields() {
    // nlohmann reads a list of pairs that each start with a string as an object, not as an array
    // of arrays.
    return {{"v", "2"}, {"add", "Vm.Example.com"}, {"port", "443"}, {"id", kVmessUuid}, {"ps", "My VMess"}};
}

std::string link_of(const nlohmann::json& j, bool url = false) {
    std::string body = j.dump();
    return "vmess://" + (url ? base64::encode_url(body) : base64::encode(body));
}

// The port is the local engine's own, against which a loopback address is compared; only the loop
// row in Refusals sets it.
Result<Tunnel> parse_vmess(const nlohmann::json& j, std::optional<std::uint16_t> port = std::nullopt) {
    return tunnel::parse_tunnel_link(link_of(j), port);
}

}  // namespace

TEST(VmessLink, Defaults) {
    auto r = parse_vmess(base_fields());
    // An ASSERT, because the lines below dereference r, which holds no Tunnel after a refusal.
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& v = std::get<TunnelKind::Vmess>(r->kind.value);
    EXPECT_EQ(r->server.server(), "vm.example.com");
    EXPECT_EQ(r->port, 443);
    EXPECT_EQ(v.uuid.expose(), kVmessUuid);
    EXPECT_EQ(v.alter_id, 0u);
    EXPECT_EQ(v.security, "auto");
    EXPECT_FALSE(v.tls);
    EXPECT_TRUE(std::holds_alternative<Transport::Tcp>(v.transport.value));
    EXPECT_EQ(r->name, "My VMess");
    ASSERT_EQ(r->secrets().size(), 1u);
    EXPECT_EQ(r->secrets()[0].expose(), kVmessUuid);
}

TEST(VmessLink, Fields) {
    auto j = base_fields();
    j["port"] = 443;
    // A number given as text may carry a plus sign: "+64" reads as 64.
    j["aid"] = "+64";
    j["scy"] = "AES-128-GCM";
    j["net"] = "ws";
    j["type"] = "http";  // header type only matters for tcp
    j["path"] = "/vm";
    j["host"] = "CDN.Example.com";
    j["tls"] = "tls";
    j["sni"] = "Sni.Example.com";
    j["fp"] = "safari";
    j["alpn"] = "h2,http/1.1";
    // Both base64 alphabets must be read, and without their "=" padding, which is stripped below
    // before parsing.
    for (bool url : {false, true}) {
        std::string link = link_of(j, url);
        while (link.back() == '=') link.pop_back();
        // The query and the fragment are cut off before decoding; the name still comes from ps,
        // not from "#ignored".
        auto r = tunnel::parse_tunnel_link(link + "?ignored=1#ignored", std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error();
        const auto& v = std::get<TunnelKind::Vmess>(r->kind.value);
        EXPECT_EQ(v.alter_id, 64u);
        EXPECT_EQ(v.security, "aes-128-gcm");
        ASSERT_TRUE(v.tls);
        EXPECT_EQ(v.tls->sni, "sni.example.com");
        EXPECT_EQ(v.tls->fp, "safari");
        EXPECT_EQ(v.tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
        const auto& ws = std::get<Transport::Ws>(v.transport.value);
        EXPECT_EQ(ws.host, "cdn.example.com");
        EXPECT_EQ(ws.path, "/vm");
        EXPECT_EQ(r->name, "My VMess");
    }
}

TEST(VmessLink, GrpcServiceNameFromPath) {
    struct Case {
        const char* net;
        std::optional<std::string> service, path;
        std::string want;
    };
    // "gun" means the same as "grpc". serviceName wins over path, path fills in when it is absent,
    // and with neither the name is empty but the link still passes.
    const Case cases[] = {
        {"grpc", std::nullopt, "svc", "svc"},
        {"gun", std::nullopt, "a/b", "a/b"},
        {"grpc", "named", "svc", "named"},
        {"grpc", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto j = base_fields();
        j["net"] = c.net;
        if (c.service) j["serviceName"] = *c.service;
        if (c.path) j["path"] = *c.path;
        auto r = parse_vmess(j);
        ASSERT_TRUE(r.ok()) << r.error();
        const auto& v = std::get<TunnelKind::Vmess>(r->kind.value);
        EXPECT_EQ(std::get<Transport::Grpc>(v.transport.value).service_name, c.want) << c.want;
    }
}

TEST(VmessLink, TlsOnlyWhenExactlyTls) {
    auto j = base_fields();
    // The comparison is case-sensitive, and another spelling turns TLS off instead of refusing the
    // link.
    j["tls"] = "TLS";
    j["sni"] = "bad_name";  // not read without TLS
    auto r = parse_vmess(j);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(std::get<TunnelKind::Vmess>(r->kind.value).tls);
}

TEST(VmessLink, Refusals) {
    using J = nlohmann::json;
    struct Case {
        std::function<void(J&)> edit;
        const char* code;
        std::optional<std::uint16_t> engine = std::nullopt;
    };
    // Each row breaks one rule of an object that otherwise passes. 443.0 is refused because it is
    // a JSON float, and 4294967296 is 2^32, one more than 32 bits hold. The type "http" is refused
    // here because net is absent and so means tcp, while Fields accepts it with ws. An IP address
    // with TLS and no sni gives no server name.
    const Case cases[] = {
        {[](J& j) { j.erase("add"); }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["add"] = ""; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["add"] = true; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["add"] = "bad_host"; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j.erase("port"); }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["port"] = 443.0; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["port"] = -1; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["port"] = J::array({443}); }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["port"] = "70000"; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["id"] = nullptr; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["id"] = "not-a-uuid"; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["aid"] = "4294967296"; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["aid"] = "-1"; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["scy"] = "aes-256-gcm"; }, "TUNNEL_URL_INVALID"},
        {[](J& j) { j["type"] = "http"; }, "TUNNEL_TRANSPORT_UNSUPPORTED"},
        {[](J& j) { j["net"] = "kcp"; }, "TUNNEL_TRANSPORT_UNSUPPORTED"},
        {[](J& j) { j["add"] = "1.2.3.4"; j["tls"] = "tls"; }, "TUNNEL_SNI_MISSING"},
        {[](J& j) { j["add"] = "127.0.0.1"; j["port"] = 47123; }, "TUNNEL_LOOPS_TO_VASTEL", 47123},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto j = base_fields();
        cases[i].edit(j);
        auto r = parse_vmess(j, cases[i].engine);
        ASSERT_FALSE(r.ok()) << "case " << i;
        EXPECT_EQ(r.error(), cases[i].code) << "case " << i;
    }
}

TEST(VmessLink, BodyRefusals) {
    const std::string body = base64::encode(base_fields().dump());
    // The first body is valid, so only its prefix can cause the refusal. The others fail at
    // different stages, in the JSON's shape, its syntax, its UTF-8 or the base64 itself, yet share
    // one code.
    const std::string cases[] = {
        "VMESS://" + body,                       // prefix must be lower case here
        "vmess://" + base64::encode("[1,2]"),    // not an object
        "vmess://" + base64::encode("{\"add\":"),
        "vmess://" + base64::encode("{\"ps\":\"\xff\"}"),
        "vmess://%%%",
        "vmess://",
    };
    for (const auto& link : cases) {
        auto r = tunnel::parse_tunnel_link(link, std::nullopt);
        ASSERT_FALSE(r.ok()) << link;
        EXPECT_EQ(r.error(), "TUNNEL_URL_INVALID") << link;
    }
}

TEST(VmessLink, NameFromPsOnly) {
    auto j = base_fields();
    // A name of 41 characters is dropped without failing the link. The fragment does not replace
    // it, and display_name falls back to host and port.
    j["ps"] = std::string(41, 'n');
    auto r = tunnel::parse_tunnel_link(link_of(j) + "#Fragment", std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->name);
    EXPECT_EQ(r->display_name(), "vm.example.com:443");
}
