// The first real data path: a user proxy rendered, run by the supervisor in
// the stand-in engine, and traffic carried through the engine port to a
// loopback web server via a loopback upstream proxy; then path selection
// with the daemon's prober against the same engine.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_prober.hpp"
#include "engine/probe.hpp"
#include "exit/proxy.hpp"
#include "engine/render.hpp"
#include "engine/render_identity.hpp"
#include "engine/supervisor.hpp"
#include "testing/files.hpp"
#include "testing/peers.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
namespace peers = vorlo::testing;

EngineSpec quick_spec(const std::string& dir) {
    EngineSpec spec = EngineSpec::make(VORLO_SING_BOX, dir);
    spec.stop_grace = 2s;
    return spec;
}

std::string body_of(const std::string& reply) {
    auto pos = reply.find("\r\n\r\n");
    return pos == std::string::npos ? "" : reply.substr(pos + 4);
}

RenderedConfig rendered(const UserProxy& proxy, std::uint16_t port) {
    RenderParams params;
    params.version = SingBoxVersion{1, 13};
    params.port = port;
    auto cfg = render::render_proxy(proxy, params);
    EXPECT_TRUE(cfg.ok()) << cfg.error();
    return cfg.ok() ? std::move(*cfg) : RenderedConfig();
}

TEST(EndToEnd, UserProxyThroughTheEngine) {
    peers::HttpServer web;
    struct Case {
        const char* name;
        bool socks;
        const char* host;  // how the user wrote the proxy's host
    };
    for (Case c : {Case{"socks5 by address", true, "127.0.0.1"}, Case{"http by address", false, "127.0.0.1"},
                   Case{"http by name", false, "localhost"}}) {
        SCOPED_TRACE(c.name);
        const std::string password = "pw-" + std::to_string(peers::free_port()) + "-secret";
        std::uint16_t up_port = peers::free_port();
        std::optional<peers::Microsocks> socks;
        std::optional<peers::Tinyproxy> http;
        if (c.socks) {
            socks.emplace(up_port, "alice", password);
            ASSERT_TRUE(socks->ready());
        } else {
            http.emplace(up_port, "alice", password);
            ASSERT_TRUE(http->ready());
        }
        std::string address = std::string(c.socks ? "socks5" : "http") + "://alice:" + password + "@" + c.host + ":" +
                              std::to_string(up_port);
        auto proxy = proxy::parse_user_proxy(address);
        ASSERT_TRUE(proxy.ok()) << proxy.error();
        EXPECT_EQ(probe::probe_proxy_direct(*proxy, "127.0.0.1", web.port(), 3s), ProbeOutcome::Reachable);

        peers::TempDir state;
        std::uint16_t port = peers::free_port();
        Engine engine(quick_spec(state.path()));
        auto started = engine.start(rendered(*proxy, port));
        ASSERT_TRUE(started.ok()) << started.error().code << " " << started.error().text;
        EXPECT_TRUE(engine.poll().is_running());

        // A CONNECT through the engine port reaches the web server.
        for (bool v6 : {false, true}) {
            auto conn = probe::connect_through_local(port, v6, "127.0.0.1", web.port(), 3s);
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->write_all("GET /through HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
            std::string reply;
            char buf[4096];
            for (long n; (n = conn->read_some(buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
            EXPECT_EQ(body_of(reply), web.body());
            EXPECT_EQ(web.last_request_line(), "GET /through HTTP/1.1");
        }
        // curl with the engine as its proxy gets the page.
        peers::RunResult curl = peers::run_program(
            {"/usr/bin/curl", "-q", "-s", "--noproxy", "", "--proxy", "http://127.0.0.1:" + std::to_string(port),
             "http://127.0.0.1:" + std::to_string(web.port()) + "/page"},
            {"PATH=/usr/bin:/bin"}, "");
        EXPECT_EQ(curl.out, web.body());
        EXPECT_TRUE(probe::probe_through_local(port, false, "127.0.0.1", web.port(), 3s));
        EXPECT_TRUE(probe::probe_through_local(port, true, "localhost", web.port(), 3s));

        // Once the upstream is gone the engine cannot reach the target.
        socks.reset();
        http.reset();
        EXPECT_FALSE(probe::probe_through_local(port, false, "127.0.0.1", web.port(), 3s));
        EXPECT_EQ(probe::probe_proxy_direct(*proxy, "127.0.0.1", web.port(), 1s), ProbeOutcome::Unreachable);
        EXPECT_TRUE(engine.poll().is_running());
        engine.stop();
        engine.join_pump();
        EXPECT_EQ(peers::slurp(state.str() + "/engine.log").find(password), std::string::npos);
    }
}

class Prober : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(upstream.ready());
        auto p = proxy::parse_user_proxy("socks5://alice:s3cret@127.0.0.1:" + std::to_string(upstream.port()));
        ASSERT_TRUE(p.ok());
        user_proxy = *p;
        port = peers::free_port();
        engine.emplace(quick_spec(state.path()));
        // The exit renders the same upstream in every mode; the stand-in
        // speaks socks, so each mode is a working path.
        render = [this](const Mode& mode, std::optional<std::uint32_t> rate) -> Result<RenderedConfig> {
            renders.push_back(mode.as_string() + (rate ? " @" + std::to_string(*rate) : ""));
            if (mode.kind() == Mode::Kind::Tcp) return err("RENDER_MODE_UNAVAILABLE");
            UserProxy target = user_proxy;
            if (mode.kind() == Mode::Kind::Hy2) target.port = dead_port;
            RenderedConfig cfg = rendered(target, port);
            cfg.mode = mode;
            return cfg;
        };
    }
    EngineProber make_prober() {
        EngineProber p(*engine, render, port);
        p.pause = 10ms;
        p.probe_timeout = 2s;
        p.api_host = "127.0.0.1";
        p.api_port = web.port();
        p.ip_echo_url = "http://127.0.0.1:" + std::to_string(web.port()) + "/ip";
        p.speed_test_base = "http://127.0.0.1:" + std::to_string(web.port());
        return p;
    }
    peers::HttpServer web;
    peers::Microsocks upstream{peers::free_port(), "alice", "s3cret"};
    std::uint16_t dead_port = peers::free_port();
    peers::TempDir state;
    UserProxy user_proxy;
    std::uint16_t port = 0;
    std::optional<Engine> engine;
    std::vector<std::string> renders;
    render::ModeRenderer render;
};

TEST_F(Prober, SelectsThroughTheRealEngine) {
    EngineProber prober = make_prober();
    auto sel = select::select_at_setup(prober, std::nullopt, false, false);
    ASSERT_TRUE(sel.ok()) << sel.error();
    ASSERT_TRUE(sel->mode);
    EXPECT_EQ(*sel->mode, Mode(Mode::Kind::System));
    EXPECT_GT(sel->speeds.system, 0u);
    EXPECT_EQ(sel->upload_bps, sel->speeds.system);
    EXPECT_EQ(sel->detail, "");
    EXPECT_TRUE(sel->unreliable.empty());
    ASSERT_EQ(sel->tried.size(), 1u);  // already running in the choice
    EXPECT_TRUE(engine->poll().is_running());
    EXPECT_EQ(engine->status().mode, "system");
    EXPECT_TRUE(probe::probe_through_local(port, false, "127.0.0.1", web.port(), 2s));
}

TEST_F(Prober, ModesThatCannotCarryTrafficAreSkipped) {
    EngineProber prober = make_prober();
    // A render failure leaves the engine as it was.
    EXPECT_FALSE(prober.try_mode(Mode(Mode::Kind::Tcp), std::nullopt));
    EXPECT_FALSE(engine->poll().is_running());
    // Started, but the API host never answers through it: 4 probes, then false.
    int before = web.requests();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(prober.try_mode(Mode(Mode::Kind::Hy2), 10));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(web.requests(), before);
    EXPECT_TRUE(engine->poll().is_running());

    // With a carrier mode that fails and one that works, the working one wins.
    auto sel = select::select_at_setup(prober, std::nullopt, true, true);
    ASSERT_TRUE(sel.ok()) << sel.error();
    EXPECT_EQ(sel->mode, Mode(Mode::Kind::System));
    // The second hysteria2 rate comes from the measured loopback upload speed,
    // which varies with the machine's load; its rule has its own table test.
    ASSERT_EQ(renders.size(), 6u);
    EXPECT_EQ((std::vector<std::string>{renders[0], renders[1], renders[2], renders[3], renders[5]}),
              (std::vector<std::string>{"tcp", "hy2 @10", "system", "tcp", "system"}));
    ASSERT_EQ(renders[4].rfind("hy2 @", 0), 0u) << renders[4];
    int rate = std::stoi(renders[4].substr(5));
    EXPECT_GE(rate, 2);
    EXPECT_LE(rate, 50);
    // hy2 was the last start, so the engine was brought back to "system".
    ASSERT_EQ(sel->tried.size(), 4u);
    EXPECT_EQ(sel->tried.back().mode, Mode(Mode::Kind::System));
    EXPECT_TRUE(probe::probe_through_local(port, false, "127.0.0.1", web.port(), 2s));
}

TEST_F(Prober, CurlThroughTheEngine) {
    EngineProber prober = make_prober();
    ASSERT_TRUE(prober.try_mode(Mode(Mode::Kind::System), std::nullopt));
    EXPECT_EQ(prober.reliability_successes(), 6u);
    EXPECT_EQ(prober.curl_output({"http://127.0.0.1:" + std::to_string(web.port()) + "/x"}, std::nullopt),
              "hello through the tunnel");
    // The upload goes through the engine whole.
    EXPECT_EQ(prober.curl_output({"--data-binary", "@-", prober.speed_test_base + "/__up"}, std::string(1 << 20, '\0')),
              "1048576");
    EXPECT_EQ(web.last_request_line(), "POST /__up HTTP/1.1");
    EXPECT_GT(prober.measure_upload_bps(), 0u);

    // Services that cannot be reached through the tunnel (the engine refuses
    // the CONNECT): no successes, no speed.
    prober.ip_echo_url = "https://127.0.0.1:" + std::to_string(dead_port);
    prober.speed_test_base = prober.ip_echo_url;
    EXPECT_EQ(prober.reliability_successes(), 0u);
    EXPECT_EQ(prober.measure_upload_bps(), 0u);
    // curl itself missing.
    prober.curl = "/nonexistent/curl";
    EXPECT_EQ(prober.curl_output({"http://127.0.0.1/"}, std::string("x")), std::nullopt);
    EXPECT_EQ(prober.reliability_successes(), 0u);
}

// A curl stand-in that records its arguments, environment and input and
// prints a given text: what the prober hands curl and how it reads the answer.
class RecordingCurl {
public:
    explicit RecordingCurl(const std::string& dir) : dir_(dir) {
        std::ofstream script(path());
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$@\" > '" << dir_ << "/args'\n"
               << "env > '" << dir_ << "/env'\n"
               << "cat > '" << dir_ << "/stdin'\n"
               << "cat '" << dir_ << "/out'\n";
        script.close();
        chmod(path().c_str(), 0755);
        answer("");
    }
    std::string path() const { return dir_ + "/curl"; }
    void answer(const std::string& text) const { std::ofstream(dir_ + "/out", std::ios::binary) << text; }
    std::vector<std::string> args() const {
        std::vector<std::string> out;
        std::istringstream in(peers::slurp(dir_ + "/args"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string env() const { return peers::slurp(dir_ + "/env"); }
    std::string stdin_bytes() const { return peers::slurp(dir_ + "/stdin"); }

private:
    std::string dir_;
};

TEST_F(Prober, CurlArgumentsAndAnswers) {
    peers::TempDir dir;
    RecordingCurl curl(dir.path());
    EngineProber prober = make_prober();
    prober.curl = curl.path();
    prober.ip_echo_url = "https://echo.example/ip";
    prober.speed_test_base = "https://speed.example";
    const std::vector<std::string> head = {"-q", "-s", "--noproxy", "", "--proxy",
                                           "http://127.0.0.1:" + std::to_string(port)};

    curl.answer("200");
    EXPECT_EQ(prober.reliability_successes(), 6u);
    std::vector<std::string> want = head;
    for (const char* a : {"-o", "/dev/null", "-w", "%{http_code}", "--connect-timeout", "5", "--max-time", "5",
                          "https://echo.example/ip"})
        want.push_back(a);
    EXPECT_EQ(curl.args(), want);
    EXPECT_EQ(curl.stdin_bytes(), "");
    // Only PATH reaches curl (the shell adds its own PWD and SHLVL).
    EXPECT_NE(curl.env().find("PATH=/usr/bin:/bin\n"), std::string::npos);
    EXPECT_EQ(curl.env().find("HOME="), std::string::npos);

    struct Reliability {
        std::string out;
        std::uint32_t successes;
    };
    for (const Reliability& c : std::vector<Reliability>{{" 200\n", 6}, {"2000", 0}, {"404", 0}, {"", 0}}) {
        SCOPED_TRACE(c.out);
        curl.answer(c.out);
        EXPECT_EQ(prober.reliability_successes(), c.successes);
    }

    curl.answer("123456.789");
    EXPECT_EQ(prober.measure_upload_bps(), 123456u);
    want = head;
    for (const char* a : {"-o", "/dev/null", "--connect-timeout", "5", "--max-time", "10", "--data-binary", "@-", "-H",
                          "Content-Type: application/octet-stream", "-w", "%{speed_upload}",
                          "https://speed.example/__up"})
        want.push_back(a);
    EXPECT_EQ(curl.args(), want);
    EXPECT_EQ(curl.stdin_bytes(), std::string(1 << 20, '\0'));

    struct Speed {
        std::string out;
        std::uint64_t bps;
    };
    std::vector<Speed> speeds = {
        {"42", 42},
        {"+42.5", 42},
        {"  77.000\n", 77},
        {"18446744073709551615.9", 18446744073709551615ull},
        {"18446744073709551616", 0},
        {".5", 0},
        {"-3.0", 0},
        {"1,5", 0},
        {"12a.0", 0},
        {"", 0},
    };
    for (const Speed& c : speeds) {
        SCOPED_TRACE(c.out);
        curl.answer(c.out);
        EXPECT_EQ(prober.measure_upload_bps(), c.bps);
    }
}

// A key-file exit in every mode: each configuration passes the engine's
// check and runs, but the stand-in cannot carry WireGuard, so no mode answers
// and the selection ends without a mode and without an error.
TEST(KeyFileExit, EveryModeStartsInTheRealEngine) {
    Identity id;
    id.device = "US1-VL-20261030-01";
    id.server = "U1";
    id.proxy_ip = *ip::parse_ipv4("10.7.0.1");
    id.proxy_port = 8080;
    id.exit_ip = *ip::parse_ipv4("198.51.99.20");
    id.address = *ip::parse_ipv4("10.7.0.2");
    id.wireguard.private_key = Secret("aPrivateKeyForTestsOnly0123456789abcdefghiA=");
    id.wireguard.preshared_key = Secret("aPresharedKeyForTestsOnly0123456789abcdefgh=");
    id.wireguard.public_key = "aPublicKeyForTestsOnly0123456789abcdefghijk=";
    id.wireguard.endpoint_ip = *ip::parse_ipv4("203.0.113.7");
    id.wireguard.endpoint_port = 51820;
    id.wireguard.mtu = 1380;
    id.wireguard.persistent_keepalive = 15;
    Hy2Carrier hy2;
    hy2.host = *ip::parse_ipv4("203.0.113.7");
    hy2.port = 443;
    hy2.ports_first = 20000;
    hy2.ports_last = 30000;
    hy2.pw = Secret("Hy2Password0123456789");
    hy2.obfspw = Secret("Hy2Obfuscation0123456789");
    hy2.sni = "hy.example.com";
    hy2.spki = "abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE=";
    id.hy2 = Hy2Header::present(std::move(hy2));
    const TcpCarrier tcp{*ip::parse_ipv4("203.0.113.7"), 443, Secret("b831381d-6324-4d53-ad4f-8cda48b30811"),
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456", "0a1b", "www.apple.com", "chrome"};
    const std::optional<std::string> nic = "en0";

    peers::TempDir state;
    std::uint16_t port = peers::free_port();
    Engine engine(quick_spec(state.path()));
    std::vector<std::string> started;
    render::ModeRenderer render = [&](const Mode& mode, std::optional<std::uint32_t> rate) -> Result<RenderedConfig> {
        RenderParams params;
        params.hy2_up_mbps = rate.value_or(10);
        params.port = port;
        auto cfg = render::render_identity(id, mode, nic, tcp, params);
        EXPECT_TRUE(cfg.ok()) << mode.as_string() << " " << (cfg.ok() ? "" : cfg.error());
        return cfg;
    };
    // Count the modes that really ran: the engine accepted and listened.
    struct Counting : EngineProber {
        using EngineProber::EngineProber;
        bool try_mode(const Mode& mode, std::optional<std::uint32_t> rate) override {
            bool ok = EngineProber::try_mode(mode, rate);
            if (running && running()) started->push_back(mode.as_string());
            return ok;
        }
        std::function<bool()> running;
        std::vector<std::string>* started = nullptr;
    } prober(engine, render, port);
    prober.running = [&] { return engine.poll().is_running(); };
    prober.started = &started;
    prober.pause = 10ms;
    prober.probe_timeout = 2s;
    prober.api_host = "127.0.0.1";
    prober.api_port = peers::free_port();

    auto sel = select::select_at_setup(prober, nic, true, true);
    ASSERT_TRUE(sel.ok()) << sel.error();
    EXPECT_FALSE(sel->mode);
    EXPECT_EQ(sel->detail, "");
    EXPECT_EQ(sel->speeds, Speeds{});
    const std::vector<std::string> order = {"direct:en0", "system", "tcp-direct", "tcp", "hy2-direct", "hy2"};
    EXPECT_EQ(started, order);
    ASSERT_EQ(sel->tried.size(), 6u);
    EXPECT_EQ(sel->tried[4].rate, 10u);
    EXPECT_EQ(sel->tried[5].rate, 10u);
    engine.stop();
    engine.join_pump();
    std::string log = peers::slurp(state.str() + "/engine.log");
    EXPECT_NE(log.find("not supported"), std::string::npos) << log;
    for (const char* secret : {"aPrivateKeyForTestsOnly", "aPresharedKeyForTestsOnly", "Hy2Password", "b831381d"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace vorlo
