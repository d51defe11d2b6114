// The stand-in engine run as a process against real peers on loopback:
// tinyproxy (HTTP CONNECT with Basic auth), microsocks (SOCKS5 with
// user/password) and a small HTTP server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "testing/peers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorlo::testing;

// Runs the sing-box program as a child process and judges it from outside, by exit status, log
// text and what clients and origin servers see. The check tests pipe a configuration in and read
// the verdict. The run tests start an upstream proxy, then an Engine whose outbound points at it,
// wait until the engine's port answers, and only then connect as a client. Data goes from that
// client through the engine and the upstream to a local HTTP server, whose record of requests
// shows what arrived. Ports are picked at run time, so that tests can run side by side.
const std::vector<std::string> kEnv{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

// Takes raw text and not a JSON value, so that empty and cut-off documents can be passed in as
// well.
RunResult check(const std::string& config) {
    return run_program({VORLO_SING_BOX, "check", "-c", "stdin", "--disable-color"}, kEnv, config);
}

// Joins the object as text with no escaping, so user and password must not contain quotes or
// backslashes. An empty user leaves out both credentials, whatever the password is. The tag has to
// stay "vastel-upstream", because engine_config routes to that name: another tag is refused with
// "final outbound not found".
std::string socks_outbound(uint16_t port, const std::string& user, const std::string& pass) {
    std::string s = R"({"server":"127.0.0.1","server_port":)" + std::to_string(port) +
                    R"(,"tag":"vastel-upstream","type":"socks","version":"5")";
    // The text so far ends after a complete member, so this part brings its own leading comma; the
    // closing brace is added on return in either case.
    if (!user.empty()) s += R"(,"username":")" + user + R"(","password":")" + pass + "\"";
    return s + "}";
}

// Follows the same rules as socks_outbound, but takes the host too, so that a test can give the
// server by name and not only by address.
std::string http_outbound(const std::string& host, uint16_t port, const std::string& user, const std::string& pass) {
    std::string s = R"({"server":")" + host + R"(","server_port":)" + std::to_string(port) +
                    R"(,"tag":"vastel-upstream","type":"http")";
    if (!user.empty()) s += R"(,"username":")" + user + R"(","password":")" + pass + "\"";
    return s + "}";
}

// A running stand-in engine with its log in a temp folder.
struct Engine {
    // Returns as soon as the process is started, not when it listens. A test that connects has to
    // call wait_port first, or its connection may be refused merely for being early.
    explicit Engine(const std::string& config)
        : port_hint(0),
          child({VORLO_SING_BOX, "run", "-c", "stdin", "--disable-color", "-D", dir.path()}, kEnv, config,
                dir.str() + "/stderr.log") {}
    // A snapshot of the log file at the moment of the call. A test that looks for the last lines
    // must stop the child or wait for its end first.
    std::string log() const {
        RunResult r = run_program({"/bin/cat", dir.str() + "/stderr.log"}, kEnv, "");
        return r.out;
    }
    // Has to be declared before child: members are constructed in the order of declaration, and
    // the child's arguments and log path are built from this folder. Destruction runs the other
    // way, so the folder outlives the Child object.
    TempDir dir;
    uint16_t port_hint;
    Child child;
};

// Sends a CONNECT through the engine; returns the connection after a 200, else -1.
int connect_through(uint16_t engine_port, bool v6, const std::string& authority, std::string* status = nullptr) {
    // The inbounds listen on the same port for both loopback families, so v6 only picks the
    // listener; the target in the authority does not depend on it.
    int fd = tcp_connect(engine_port, v6);
    if (fd < 0) return -1;
    send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string head = recv_head(fd);
    // Stored before the status is judged, so the caller can read "HTTP/1.1 502 Bad Gateway"
    // although the result is -1. When the TCP connection itself fails, the function has already
    // returned and the caller's string is unchanged.
    if (status) *status = head.substr(0, head.find("\r\n"));
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor from here on; after a -1 there is nothing to close.
    return fd;
}

std::string get_through_tunnel(int fd) {
    // "Connection: close" asks the origin to end the connection after its reply, so the end of the
    // stream marks the end of the answer. The function takes over fd and closes it; the caller
    // must not use it again.
    send_all(fd, "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string reply = recv_all(fd);
    close(fd);
    return reply;
}

std::string body_of(const std::string& reply) {
    // Cuts after the first blank line, 4 bytes past its start: "HTTP/1.1 200 OK\r\n\r\nhi" gives
    // "hi". A reply without a complete head counts as an empty body.
    auto pos = reply.find("\r\n\r\n");
    return pos == std::string::npos ? "" : reply.substr(pos + 4);
}

TEST(StandinVersion, PrintsTheBuildVersionAsLastWordOfTheFirstLine) {
    RunResult r = run_program({VORLO_SING_BOX, "version"}, {"PATH=/usr/bin:/bin"}, "");
    EXPECT_EQ(r.status, 0);
    std::string first = r.out.substr(0, r.out.find('\n'));
    // A line such as "a b 1.0" gives "1.0". With no space in the line, rfind returns npos and
    // adding 1 wraps to 0, so the whole line is compared.
    EXPECT_EQ(first.substr(first.rfind(' ') + 1), STANDIN_VERSION);
}

TEST(StandinCheck, AcceptsEveryShapeTheDaemonRenders) {
    // A fragment without outer braces, for the configurations written out by hand. The text joined
    // before and after it supplies the commas and the remaining members.
    const std::string skeleton_in =
        R"("inbounds":[{"listen":"127.0.0.1","listen_port":20000,"tag":"vastel-in-v4","type":"mixed"},)"
        R"({"listen":"::1","listen_port":20000,"tag":"vastel-in-v6","type":"mixed"}],"log":{"level":"warn","timestamp":true})";
    // Closes its own list but not the route object around it, hence the "}}" after each use: one
    // brace for the route, one for the document.
    const std::string rules = R"("rules":[{"action":"sniff","inbound":["vastel-in-v4","vastel-in-v6"]}])";
    // The WireGuard entry has an empty outbounds list and a final that names the endpoint's tag,
    // so final must be looked up among the endpoints as well. The last entry chains the other way
    // round: outbound to endpoint to carrier outbound.
    std::vector<std::string> accepted = {
        engine_config(20000, socks_outbound(1080, "u", "p")),
        engine_config(20000, http_outbound("127.0.0.1", 3128, "", "")),
        // A host name: local DNS server and a default resolver.
        R"({"dns":{"servers":[{"tag":"vastel-local-dns","type":"local"}]},)" + skeleton_in +
            R"(,"outbounds":[{"server":"proxy.example","server_port":8080,"tag":"vastel-upstream","type":"http"}],)"
            R"("route":{"default_domain_resolver":"vastel-local-dns","final":"vastel-upstream",)" + rules + "}}",
        // Tunnel protocols.
        engine_config(20000, R"({"down_mbps":50,"hop_interval":"30s","obfs":{"password":"o","type":"salamander"},"password":"p","server":"1.2.3.4","server_port":443,"server_ports":["20000:30000"],"tag":"vastel-upstream","tls":{"alpn":["h3"],"enabled":true,"server_name":"x"},"type":"hysteria2","up_mbps":10})"),
        engine_config(20000, R"({"method":"aes-256-gcm","password":"p","server":"1.2.3.4","server_port":8388,"tag":"vastel-upstream","type":"shadowsocks"})"),
        engine_config(20000, R"({"password":"p","server":"1.2.3.4","server_port":443,"tag":"vastel-upstream","tls":{"enabled":true,"server_name":"x"},"transport":{"headers":{"Host":"h"},"path":"/ws","type":"ws"},"type":"trojan"})"),
        engine_config(20000, R"({"flow":"xtls-rprx-vision","server":"1.2.3.4","server_port":443,"tag":"vastel-upstream","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"k","short_id":""},"server_name":"x","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"u"})"),
        engine_config(20000, R"({"alter_id":0,"security":"auto","server":"1.2.3.4","server_port":443,"tag":"vastel-upstream","transport":{"service_name":"s","type":"grpc"},"type":"vmess","uuid":"u"})"),
        // WireGuard tunnel: an endpoint, no outbounds, tunnel DNS.
        R"({"dns":{"servers":[{"detour":"vastel-upstream","server":"1.1.1.1","tag":"vastel-tunnel-dns","type":"udp"}]},)"
        R"("endpoints":[{"address":["10.0.0.2/32"],"mtu":1420,"peers":[{"address":"1.2.3.4","allowed_ips":["0.0.0.0/0"],"persistent_keepalive_interval":0,"port":51820,"public_key":"k"}],"private_key":"p","system":false,"tag":"vastel-upstream","type":"wireguard"}],)" +
            skeleton_in + R"(,"outbounds":[],"route":{"default_domain_resolver":"vastel-tunnel-dns","final":"vastel-upstream",)" + rules + "}}",
        // Key-file exit over the TCP carrier: upstream detours through the tunnel endpoint.
        R"({"endpoints":[{"address":["10.0.0.2/32"],"detour":"tcp-carrier","mtu":1420,"peers":[{"address":"1.2.3.4","allowed_ips":["10.9.0.1/32"],"persistent_keepalive_interval":25,"port":51820,"pre_shared_key":"s","public_key":"k"}],"private_key":"p","system":false,"tag":"vastel-wg","type":"wireguard"}],)" +
            skeleton_in +
            R"(,"outbounds":[{"detour":"vastel-wg","server":"10.9.0.1","server_port":3128,"tag":"vastel-upstream","type":"http"},)"
            R"({"bind_interface":"en0","server":"1.2.3.4","server_port":443,"tag":"tcp-carrier","tls":{"enabled":true,"reality":{"enabled":true,"public_key":"k","short_id":"ab"},"server_name":"x","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"u"}],)"
            R"("route":{"final":"vastel-upstream",)" + rules + "}}",
    };
    for (auto& c : accepted) {
        SCOPED_TRACE(c);
        RunResult r = check(c);
        EXPECT_EQ(r.status, 0) << r.err;
        // An accepted configuration must also be silent; a mere warning on standard error fails
        // here.
        EXPECT_EQ(r.err, "");
    }
}

TEST(StandinCheck, RefusesWithAReasonOnStandardError) {
    struct Case {
        std::string config;
        std::string reason;
    };
    // The short documents have no outbounds, or outbounds without a server, and still expect the
    // one named reason. The last case shows it: neither outbound has a server, yet the text must
    // be "duplicate tag", which holds although the two types differ.
    std::vector<Case> cases = {
        {"", "not valid JSON"},
        {"{\"inbounds\":[", "not valid JSON"},
        {"[]", "not a JSON object"},
        {engine_config(20000, R"({"server":"1.2.3.4","server_port":1,"tag":"vastel-upstream","type":"bogus"})"),
         "unknown outbound type: bogus"},
        {engine_config(20000, R"({"server":"1.2.3.4","server_port":1,"tag":"vastel-upstream"})"), "missing type"},
        {engine_config(20000, R"({"server":"1.2.3.4","server_port":70000,"tag":"vastel-upstream","type":"http"})"),
         "outbounds[0].server_port: json: cannot unmarshal number 70000 into Go value of type uint16"},
        {engine_config(20000, R"({"server":"1.2.3.4","server_port":1,"tag":"other","type":"http"})"),
         "final outbound not found"},
        {engine_config(20000, R"({"detour":"nowhere","server":"1.2.3.4","server_port":1,"tag":"vastel-upstream","type":"http"})"),
         "detour not found"},
        {R"({"inbounds":[{"listen":"127.0.0.1","listen_port":1,"type":"teleport"}]})", "unknown inbound type: teleport"},
        {R"({"inbounds":[{"listen":"127.0.0.1","listen_port":-1,"type":"mixed"}]})",
         "inbounds[0].listen_port: json: cannot unmarshal number -1 into Go value of type uint16"},
        {R"({"log":{"level":"loud"}})", "log.level: unknown log level: loud"},
        {R"({"dns":{"servers":[{"type":"carrier-pigeon"}]}})", "unknown DNS server type: carrier-pigeon"},
        {R"({"outbound":[]})", "json: unknown field \"outbound\""},
        {R"({"outbounds":[{"tag":"a","type":"http"},{"tag":"a","type":"socks"}]})", "duplicate tag"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.config);
        RunResult r = check(c.config);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(StandinCheck, ReadsOnlyFromStandardInput) {
    // Standard input holds a JSON object in both runs, but the first names another source and the
    // second names none. Neither may fall back to what was piped in.
    RunResult r = run_program({VORLO_SING_BOX, "check", "-c", "/etc/passwd"}, kEnv, "{}");
    EXPECT_NE(r.status, 0);
    r = run_program({VORLO_SING_BOX, "check"}, kEnv, "{}");
    EXPECT_NE(r.status, 0);
}

// googletest builds a new fixture object for each test, so each has its own origin server and the
// request count in one test is not touched by the others.
class StandinRun : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can use the port and
    // the server without checking them again.
    void SetUp() override {
        port = free_port();
        ASSERT_NE(port, 0);
        ASSERT_NE(web.port(), 0);
    }
    // Free when it was asked for, but not reserved: another process can still take it before the
    // engine binds it.
    uint16_t port = 0;
    HttpServer web;
};

TEST_F(StandinRun, RelaysThroughAuthenticatedUpstreams) {
    struct Case {
        const char* name;
        bool socks;
        bool v6;
    };
    // The v6 flag concerns only the client's side of the engine. Upstream and origin are the same
    // in both variants, so a failure in just one of them points at that listener.
    for (Case c : {Case{"socks over v4", true, false}, Case{"socks over v6", true, true},
                   Case{"http over v4", false, false}, Case{"http over v6", false, true}}) {
        SCOPED_TRACE(c.name);
        uint16_t up_port = free_port();
        // Only the proxy the case needs is started. Both are declared outside the branch so that
        // the proxy lives until the end of the round, and before the engine, so that the engine is
        // torn down first.
        std::optional<Microsocks> socks;
        std::optional<Tinyproxy> http;
        std::string outbound;
        if (c.socks) {
            socks.emplace(up_port, "alice", "s3cret");
            ASSERT_TRUE(socks->ready());
            outbound = socks_outbound(up_port, "alice", "s3cret");
        } else {
            http.emplace(up_port, "bob", "pa55");
            ASSERT_TRUE(http->ready());
            // The server is given by name here, so this case also needs the engine to resolve it,
            // unlike the socks case with its literal address.
            outbound = http_outbound("localhost", up_port, "bob", "pa55");
        }
        uint16_t engine_port = free_port();
        Engine engine(engine_config(engine_port, outbound));
        ASSERT_TRUE(wait_port(engine_port, false, 30s)) << engine.log();
        // Both families are awaited, because one listener may be ready before the other and the
        // case may use either.
        ASSERT_TRUE(wait_port(engine_port, true, 30s)) << engine.log();

        int fd = connect_through(engine_port, c.v6, "127.0.0.1:" + std::to_string(web.port()));
        ASSERT_GE(fd, 0) << engine.log();
        std::string reply = get_through_tunnel(fd);
        EXPECT_EQ(body_of(reply), web.body());
        EXPECT_EQ(web.last_request_line(), "GET /page HTTP/1.1");
    }
}

TEST_F(StandinRun, SpeaksSocks5AndPlainProxyRequestsOnTheSameInbound) {
    Microsocks socks(free_port(), "alice", "s3cret");
    ASSERT_TRUE(socks.ready());
    Engine engine(engine_config(port, socks_outbound(socks.port(), "alice", "s3cret")));
    ASSERT_TRUE(wait_port(port, false, 30s));

    // SOCKS5 client, domain address type.
    int fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    // The SOCKS5 greeting: version 5, one method offered, method 0 for no authentication. The
    // length is given because the text contains a zero byte, at which a plain C string would end.
    send_all(fd, std::string("\x05\x01\x00", 3));
    std::string target = "localhost";
    // Version 5, command 1 (connect), a reserved zero and address type 3, a domain name. One
    // length byte, the name and the port follow; "localhost" has length 9.
    std::string req("\x05\x01\x00\x03", 4);
    req.push_back(static_cast<char>(target.size()));
    req += target;
    // The port goes out high byte first: 8080 is 0x1F90 and is sent as 0x1F, then 0x90.
    req.push_back(static_cast<char>(web.port() >> 8));
    req.push_back(static_cast<char>(web.port() & 0xFF));
    send_all(fd, req);
    char rep[12];
    ASSERT_EQ(recv(fd, rep, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(rep, 2), std::string("\x05\x00", 2));
    // Ten bytes are 4 of header, 4 of IPv4 address and 2 of port, so the test counts on a reply
    // with an IPv4 address. A longer reply would leave bytes behind that get_through_tunnel would
    // take for the start of the HTTP answer.
    ASSERT_EQ(recv(fd, rep, 10, MSG_WAITALL), 10);
    EXPECT_EQ(rep[1], 0);
    EXPECT_EQ(body_of(get_through_tunnel(fd)), web.body());

    // A plain proxy request in absolute form, as curl sends for http URLs.
    fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET http://127.0.0.1:" + std::to_string(web.port()) +
                     "/plain?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n");
    std::string reply = recv_all(fd);
    close(fd);
    EXPECT_EQ(body_of(reply), web.body());
    // The client sent the full URL, but the origin has to see only path and query, so the request
    // line is rewritten on the way.
    EXPECT_EQ(web.last_request_line(), "GET /plain?x=1 HTTP/1.1");
}

TEST_F(StandinRun, CurlThroughTheEngine) {
    Tinyproxy http(free_port(), "bob", "pa55");
    ASSERT_TRUE(http.ready());
    Engine engine(engine_config(port, http_outbound("127.0.0.1", http.port(), "bob", "pa55")));
    ASSERT_TRUE(wait_port(port, false, 30s));
    std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/";
    // -q skips a user's curl configuration, and the empty --noproxy list makes sure that even a
    // loopback address goes through the proxy. Without --proxytunnel curl sends an absolute-form
    // request; the next run uses CONNECT for the same URL, so both ways into the inbound are
    // covered.
    RunResult r = run_program({"/usr/bin/curl", "-q", "-s", "--noproxy", "", "--proxy", proxy, url}, kEnv, "");
    EXPECT_EQ(r.out, web.body());
    r = run_program({"/usr/bin/curl", "-q", "-s", "--noproxy", "", "--proxytunnel", "--proxy", proxy, url}, kEnv, "");
    EXPECT_EQ(r.out, web.body());
    // An upload of 1 MiB arrives whole.
    r = run_program({"/usr/bin/curl", "-q", "-s", "--noproxy", "", "--proxy", proxy, "--data-binary", "@-",
                     "-H", "Content-Type: application/octet-stream", url + "__up"},
                    kEnv, std::string(1 << 20, '\0'));
    // The origin answers with the number of bytes it received, and 1 << 20 is 1048576. The body
    // consists of zero bytes, so a relay that treats data as C strings would come up short.
    EXPECT_EQ(r.out, "1048576\n");
}

TEST_F(StandinRun, RefusesWhatTheUpstreamRefuses) {
    Tinyproxy http(free_port(), "bob", "pa55");
    Microsocks socks(free_port(), "alice", "s3cret");
    ASSERT_TRUE(http.ready());
    ASSERT_TRUE(socks.ready());
    struct Case {
        const char* name;
        std::string outbound;
    };
    // The last case asks for a free port and starts nothing on it, so the connection to the
    // upstream itself fails and not the login.
    std::vector<Case> cases = {
        {"wrong http password", http_outbound("127.0.0.1", http.port(), "bob", "wrong")},
        {"no http credentials", http_outbound("127.0.0.1", http.port(), "", "")},
        {"wrong socks password", socks_outbound(socks.port(), "alice", "wrong")},
        {"no socks credentials", socks_outbound(socks.port(), "", "")},
        {"upstream not listening", socks_outbound(free_port(), "", "")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t engine_port = free_port();
        Engine engine(engine_config(engine_port, c.outbound));
        ASSERT_TRUE(wait_port(engine_port, false, 30s));
        std::string status;
        EXPECT_EQ(connect_through(engine_port, false, "127.0.0.1:" + std::to_string(web.port()), &status), -1);
        // The client gets the same answer for each of these causes, whether the login failed or
        // nothing was listening.
        EXPECT_EQ(status, "HTTP/1.1 502 Bad Gateway");
    }
    // The origin could be reached directly from the engine, so a count of zero shows that no
    // attempt went around the refusing upstream.
    EXPECT_EQ(web.requests(), 0);
}

TEST_F(StandinRun, AnswersProtocolsItCannotSpeakWith502AndOneLogLine) {
    std::vector<std::string> outbounds = {
        R"({"method":"aes-256-gcm","password":"p","server":"127.0.0.1","server_port":8388,"tag":"vastel-upstream","type":"shadowsocks"})",
        R"({"password":"p","server":"127.0.0.1","server_port":443,"tag":"vastel-upstream","tls":{"enabled":true,"server_name":"x"},"type":"trojan"})",
        R"({"server":"127.0.0.1","server_port":443,"tag":"vastel-upstream","type":"vless","uuid":"u"})",
        R"({"alter_id":0,"security":"auto","server":"127.0.0.1","server_port":443,"tag":"vastel-upstream","type":"vmess","uuid":"u"})",
        R"({"down_mbps":50,"password":"p","server":"127.0.0.1","server_port":443,"tag":"vastel-upstream","tls":{"enabled":true,"server_name":"x"},"type":"hysteria2","up_mbps":10})",
    };
    for (auto& o : outbounds) {
        SCOPED_TRACE(o);
        uint16_t engine_port = free_port();
        Engine engine(engine_config(engine_port, o));
        ASSERT_TRUE(wait_port(engine_port, false, 30s));
        std::string status;
        EXPECT_EQ(connect_through(engine_port, false, "example.com:443", &status), -1);
        EXPECT_EQ(status, "HTTP/1.1 502 Bad Gateway");
        // Stopped before the log is read, so that a second line written late would still be
        // counted.
        engine.child.stop();
        std::string log = engine.log();
        // Taken from the outbound itself, so the expected text follows the entry: a vless entry
        // must log "outbound/vless[vastel-upstream]".
        std::string type = nlohmann::json::parse(o)["type"].get<std::string>();
        size_t lines = 0;
        // Counts occurrences of the phrase, going on one character past each hit. One connection
        // was made, so exactly one is expected; a phrase repeated within a single line would count
        // twice.
        for (size_t p = log.find("not supported"); p != std::string::npos; p = log.find("not supported", p + 1)) lines++;
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_NE(log.find("outbound/" + type + "[vastel-upstream]"), std::string::npos) << log;
    }
}

TEST_F(StandinRun, SurvivesClientsThatDisconnectAndEndsOnSigterm) {
    Microsocks socks(free_port());
    ASSERT_TRUE(socks.ready());
    // An origin that streams without end, so relays are mid-stream when cut.
    TcpServer stream([](int fd) {
        recv_head(fd);
        std::string chunk(65536, 'x');
        // Ends when sending fails, which happens once the connection behind it has been cut.
        while (send_all(fd, chunk)) {
        }
        close(fd);
    });
    Engine engine(engine_config(port, socks_outbound(socks.port(), "", "")));
    ASSERT_TRUE(wait_port(port, false, 30s));
    // Rounds 0, 2 and 4 come in over v4, rounds 1 and 3 over v6.
    for (int i = 0; i < 5; i++) {
        int fd = connect_through(port, i % 2 == 1, "127.0.0.1:" + std::to_string(stream.port()));
        ASSERT_GE(fd, 0);
        send_all(fd, "GET / HTTP/1.1\r\n\r\n");
        char buf[1000];
        // At least one byte has to arrive before the close; otherwise the cut might come before
        // the relay had begun to carry data.
        ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
        close(fd);  // mid-stream
    }
    // A client that hangs up before finishing its request head.
    int half = tcp_connect(port);
    send_all(half, "CONNECT 127.0.0.1:1 HT");
    close(half);
    ASSERT_TRUE(engine.child.running());
    int fd = connect_through(port, false, "127.0.0.1:" + std::to_string(web.port()));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(body_of(get_through_tunnel(fd)), web.body());

    // An open tunnel does not hold up the stop: it stays open until the
    // stand-in has ended, which it does by itself on TERM (exit status 0 and
    // its last line), never needing a KILL. The wait only bounds a hang.
    int idle = connect_through(port, false, "127.0.0.1:" + std::to_string(web.port()));
    engine.child.signal(SIGTERM);
    auto status = engine.child.wait_for(60s);
    ASSERT_TRUE(status);
    // WIFEXITED is false for a process ended by a signal, so this tells an orderly stop on TERM
    // from being killed by it.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(engine.log().find("sing-box stopped"), std::string::npos) << engine.log();
    // Closed only now: closing it before the wait would remove the open tunnel that the stop has
    // to cope with.
    if (idle >= 0) close(idle);
    stream.stop();
}

// Processor time the process has used so far, in clock ticks.
long cpu_ticks(int pid) {
    RunResult r = run_program({"/bin/cat", "/proc/" + std::to_string(pid) + "/stat"}, kEnv, "");
    // The process name stands in parentheses and may itself contain spaces or a ")", so the search
    // runs from the end of the line.
    auto close_paren = r.out.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // Skips the ")" and the space after it, so the first word read is the state, field 3, where
    // the loop starts counting.
    std::istringstream in(r.out.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the name: state is the 3rd of the line, utime the 14th, stime the 15th.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(StandinRun, ClientResetAfterHalfCloseEndsTheRelayQuietly) {
    // An upstream HTTP proxy that grants the tunnel, takes the client's end
    // of input and then stays silent with its side open.
    std::atomic<bool> release{false};
    TcpServer quiet([&](int fd) {
        recv_head(fd);
        send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        char buf[256];
        // Reads until recv returns 0, which is the client's end of input passed on by the engine,
        // or an error.
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        // Holds its side open for at most 300 times 10 ms, 3 seconds. The sleeps in the test add
        // up to 800 ms, so the upstream is still open while processor time is measured, and a test
        // that ends early does not leave this thread waiting for good.
        for (int i = 0; i < 300 && !release; i++) std::this_thread::sleep_for(10ms);
        close(fd);
    });
    Engine engine(engine_config(port, http_outbound("127.0.0.1", quiet.port(), "", "")));
    ASSERT_TRUE(wait_port(port, false, 30s));
    int fd = connect_through(port, false, "example.test:443");
    ASSERT_GE(fd, 0);
    // Ends only the sending direction; the socket can still receive, which is the half-closed
    // state the test needs.
    shutdown(fd, SHUT_WR);
    // Gives the engine time to pass on the end of input before the reset arrives, so that the two
    // are handled as separate events.
    std::this_thread::sleep_for(100ms);
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of the usual orderly end.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);  // a reset on the half-closed side

    std::this_thread::sleep_for(100ms);
    long before = cpu_ticks(engine.child.pid());
    // At 100 ticks a second, an engine spinning on one core would use about 60 ticks in these 600
    // ms, while the limit below is 100 / 5 = 20.
    std::this_thread::sleep_for(600ms);
    long after = cpu_ticks(engine.child.pid());
    ASSERT_GE(before, 0);
    // An idle engine uses next to nothing; a relay spinning on the dead
    // socket would use the whole interval.
    EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 5) << "ticks " << before << " to " << after;
    EXPECT_TRUE(engine.child.running());
    // Lets the handler leave its wait before the server is stopped, instead of sitting out the
    // rest of its 3 seconds.
    release = true;
    quiet.stop();
}

TEST_F(StandinRun, ExitsWhenItCannotListen) {
    // The port is held by someone else on the v6 side.
    TcpServer holder([](int fd) { close(fd); }, true);
    // No client connects in this test, so nothing needs to listen on the upstream's port 1080.
    Engine engine(engine_config(holder.port(), socks_outbound(1080, "", "")));
    auto status = engine.child.wait_for(60s);
    ASSERT_TRUE(status);
    // The engine has to end by itself with a failure status; being killed by a signal would not
    // count.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    // The v4 side is tried first: a free port taken by a parallel test in
    // the meantime fails there instead, with the same line for that family.
    const std::string held = std::to_string(holder.port());
    // Read after the process has ended, so the line that gives the reason is already in the file.
    const std::string log = engine.log();
    EXPECT_TRUE(log.find("listen tcp [::1]:" + held) != std::string::npos ||
                log.find("listen tcp 127.0.0.1:" + held) != std::string::npos)
        << log;
}

}  // namespace
