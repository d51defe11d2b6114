#include "engine/render.hpp"


#include <gtest/gtest.h>

#include "engine/audit.hpp"
#include "render_exit_support.hpp"
#include "testing/files.hpp"

namespace vorlo {
namespace {

std::string fixture(const std::string& name) {
    const std::string path = std::string(VORLO_TEST_DATA_DIR) + "/render/" + name;
    EXPECT_TRUE(std::filesystem::exists(path)) << name;
    std::string text = vorlo::testing::slurp(path);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(SingBoxVersionParse, Table) {
    struct Case {
        const char* text;
        std::optional<SingBoxVersion> want;
    };
    const Case cases[] = {
        {"sing-box version 1.13.0\n\nEnvironment: go1.23\n", SingBoxVersion{1, 13}},
        {"sing-box version 1.13.0-rc.2", SingBoxVersion{1, 13}},
        {"sing-box version 1.13", SingBoxVersion{1, 13}},
        {"sing-box version 1.13.0\r\nmore", SingBoxVersion{1, 13}},
        {"  sing-box version 1.15.2  \n", SingBoxVersion{1, 15}},
        {"1.12.9", SingBoxVersion{1, 12}},
        {"version +2.0.1", SingBoxVersion{2, 0}},
        {"v 65535.65535", SingBoxVersion{65535, 65535}},
        {"v 1.7beta", SingBoxVersion{1, 7}},
        {"", std::nullopt},
        {"\nsing-box version 1.13.0", std::nullopt},   // empty first line
        {"sing-box version 1", std::nullopt},          // no dot
        {"sing-box version v1.13.0", std::nullopt},    // letter before the major
        {"sing-box version 1.x3", std::nullopt},       // minor starts with a letter
        {"sing-box version 1.", std::nullopt},
        {"sing-box version .13", std::nullopt},
        {"sing-box version +.13", std::nullopt},
        {"sing-box version -1.13", std::nullopt},
        {"sing-box version 65536.1", std::nullopt},
        {"sing-box version 1.65536", std::nullopt},
        {"sing-box version\t1.13.0", std::nullopt},    // a tab does not split
        {"sing-box version 1.13.0 (beta)", std::nullopt},
        {"sing-box version ++1.13", std::nullopt},      // one plus sign only
        {"sing-box version 1.+13", std::nullopt},       // the minor is digits only
        {"sing-box version 01.0013.7", SingBoxVersion{1, 13}},
        {"sing-box version 1.13.0\r", SingBoxVersion{1, 13}},
    };
    for (const auto& c : cases) {
        auto got = SingBoxVersion::parse(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->major, c.want->major) << c.text;
            EXPECT_EQ(got->minor, c.want->minor) << c.text;
        }
    }
}

TEST(RenderBase, PortAndVersionGate) {
    struct Case {
        std::uint16_t port;
        SingBoxVersion version;
        const char* code;  // nullptr: renders
    };
    const Case cases[] = {
        {1023, {1, 13}, "RENDER_PORT_INVALID"},
        {1024, {1, 13}, nullptr},
        {80, {1, 0}, "RENDER_PORT_INVALID"},  // the port is tested first
        {0, {0, 0}, "RENDER_PORT_INVALID"},
        {47123, {0, 20}, "SING_BOX_VERSION_UNSUPPORTED"},
        {47123, {1, 12}, "SING_BOX_VERSION_UNSUPPORTED"},
        {47123, {0, 99}, "SING_BOX_VERSION_UNSUPPORTED"},
        {47123, {1, 13}, nullptr},
        {47123, {1, 99}, nullptr},
        {47123, {2, 0}, nullptr},
        {65535, {2, 0}, nullptr},
    };
    for (const auto& c : cases) {
        auto doc = render::base(RenderParams{10, c.version, c.port});
        if (c.code) {
            ASSERT_FALSE(doc) << c.port;
            EXPECT_EQ(doc.error(), c.code) << c.port << " " << c.version.major << "." << c.version.minor;
        } else {
            ASSERT_TRUE(doc) << doc.error();
            EXPECT_EQ((*doc)["inbounds"][0]["listen_port"], c.port);
        }
    }
}

TEST(RenderBase, SkeletonIsByteExact) {
    auto doc = render::base(RenderParams{10, {1, 13}, 47123});
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->dump(), fixture("skeleton-47123.json"));
    EXPECT_FALSE(doc->contains("outbounds"));
    EXPECT_FALSE(doc->contains("endpoints"));
    EXPECT_FALSE(doc->contains("dns"));
}

TEST(RenderHttpOutbound, OnlyKeysTheEngineKnows) {
    // The engine's HTTP outbound has no "version" field and refuses one.
    EXPECT_EQ(render::http_outbound("10.0.0.2", 3128).dump(),
              R"({"server":"10.0.0.2","server_port":3128,"tag":"vastel-upstream","type":"http"})");
}

render::Document valid_document(std::uint16_t port = 47123) {
    auto doc = render::base(RenderParams{10, {1, 13}, port});
    EXPECT_TRUE(doc);
    (*doc)["outbounds"] = render::Document::array({render::http_outbound("10.0.0.2", 3128)});
    return std::move(*doc);
}

TEST(RenderFinish, WritesCompactSortedJsonWithSecretsModeAndPort) {
    render::Document doc = valid_document();
    doc["outbounds"][0]["password"] = "pä\"ss\\\x01";
    std::vector<Secret> secrets;
    secrets.emplace_back("pä\"ss\\\x01");
    auto cfg = render::finish(std::move(doc), std::move(secrets), Mode(Mode::Kind::Proxy), 47123);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->json, fixture("finish-escapes.json"));
    ASSERT_EQ(cfg->secrets.size(), 1u);
    EXPECT_EQ(cfg->secrets[0].expose(), "pä\"ss\\\x01");
    EXPECT_EQ(cfg->mode.as_string(), "proxy");
    EXPECT_EQ(cfg->port, 47123);
}

TEST(RenderFinish, RefusalsReturnTheCodeUnchanged) {
    render::Document no_level = valid_document();
    no_level["log"].erase("level");
    auto refused = render::finish(std::move(no_level), {}, Mode(Mode::Kind::Proxy), 47123);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CONFIG_INVARIANT_LOG_LEVEL");

    render::Document bad_text = valid_document();
    bad_text["outbounds"][0]["username"] = std::string("\xff\xfe");
    auto unwritable = render::finish(std::move(bad_text), {}, Mode(Mode::Kind::Proxy), 47123);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), "RENDER_SERIALIZE_FAILED");
}

TEST(RenderedConfigRecord, CopiesAndMovesKeepTheText) {
    auto cfg = render::finish(valid_document(), {}, Mode::direct("en0"), 47123);
    ASSERT_TRUE(cfg);
    RenderedConfig copy = *cfg;
    EXPECT_EQ(copy.json, cfg->json);
    EXPECT_EQ(copy.mode.as_string(), "direct:en0");
    RenderedConfig moved = std::move(copy);
    EXPECT_EQ(moved.json, cfg->json);
    EXPECT_TRUE(copy.json.empty());  // NOLINT: the source is wiped on purpose
    RenderedConfig assigned;
    assigned = moved;
    EXPECT_EQ(assigned.json, cfg->json);
    EXPECT_EQ(assigned.port, 47123);
}


TEST(RenderProxy, ByteExactConfigurations) {
    struct Case {
        const char* address;
        SingBoxVersion version;
        const char* file;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"socks5://alice:s3cr%40t@10.0.0.2:1080", {1, 13}, "proxy-socks5-auth-ipv4.json", {"s3cr@t"}},
        {"socks5://Proxy.Example.NET:1080", {1, 15}, "proxy-socks5-name.json", {}},
        {"http://bob:pa55word@proxy.example.net:3128", {1, 15}, "proxy-http-auth-name-1.15.json", {"pa55word"}},
        {"http://[2001:DB8:0:0::1]:8080", {1, 14}, "proxy-http-ipv6-1.14.json", {}},
        {"HTTP://carol@192.168.1.9:3128/", {2, 0}, "proxy-http-user-ipv4-2.0.json", {}},
    };
    for (const auto& c : cases) {
        auto proxy = proxy::parse_user_proxy(c.address);
        ASSERT_TRUE(proxy) << c.address << ": " << proxy.error();
        auto cfg = render::render_proxy(*proxy, RenderParams{10, c.version, 47123});
        ASSERT_TRUE(cfg) << c.address << ": " << cfg.error();
        EXPECT_EQ(cfg->json, fixture(c.file)) << c.address;
        test::expect_engine_accepts(cfg->json);
        std::vector<std::string> secrets;
        for (const auto& s : cfg->secrets) secrets.push_back(s.expose());
        EXPECT_EQ(secrets, c.secrets) << c.address;
        EXPECT_EQ(cfg->mode.as_string(), "proxy");
        EXPECT_EQ(cfg->port, 47123);
    }
}

TEST(RenderProxy, PasswordWithoutUserIsTheOnlySecret) {
    UserProxy proxy;
    proxy.scheme = ProxyScheme::Socks5;
    proxy.host = ProxyHost(*ip::parse_ipv4("10.0.0.3"));
    proxy.port = 1080;
    proxy.password = Secret("lonely-pass");
    auto cfg = render::render_proxy(proxy, RenderParams{10, {1, 13}, 47123});
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->json, fixture("proxy-socks5-password-only.json"));
    test::expect_engine_accepts(cfg->json);
    ASSERT_EQ(cfg->secrets.size(), 1u);
    EXPECT_EQ(cfg->secrets[0].expose(), "lonely-pass");
}

TEST(RenderProxy, SkeletonFailuresPassThrough) {
    auto proxy = proxy::parse_user_proxy("socks5://10.0.0.2:1080");
    ASSERT_TRUE(proxy);
    auto low_port = render::render_proxy(*proxy, RenderParams{10, {1, 0}, 1023});
    ASSERT_FALSE(low_port);
    EXPECT_EQ(low_port.error(), "RENDER_PORT_INVALID");
    auto old = render::render_proxy(*proxy, RenderParams{10, {1, 12}, 47123});
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), "SING_BOX_VERSION_UNSUPPORTED");
}

}  // namespace
}  // namespace vorlo
