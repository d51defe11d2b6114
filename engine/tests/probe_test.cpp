// Probes against real loopback peers: tinyproxy, microsocks, the stand-in
// engine, and scripted servers that answer with fixed bytes or hang.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/base64.hpp"
#include "engine/probe.hpp"
#include "testing/peers.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Microsocks;
using testing::TcpServer;
using testing::Tinyproxy;

UserProxy make_proxy(ProxyScheme scheme, std::uint16_t port, std::optional<std::string> user = std::nullopt,
                     std::optional<std::string> password = std::nullopt,
                     ProxyHost host = ProxyHost(Ipv4Addr{{127, 0, 0, 1}})) {
    UserProxy p;
    p.scheme = scheme;
    p.host = std::move(host);
    p.port = port;
    p.user = std::move(user);
    if (password) p.password = Secret(*password);
    return p;
}

// A server that records what a client sent and answers from a script: after
// each expected count of bytes it sends the next reply; an empty reply hangs.
class Scripted {
public:
    // A step with expect 0 reads a head of unknown length; any other value must equal the client's
    // message length exactly, or the read blocks until the client sends more or gives up.
    struct Step {
        size_t expect;  // bytes to read first (0: read one HTTP head)
        std::string reply;
    };
    explicit Scripted(std::vector<Step> steps, bool v6 = false)
        : steps_(std::move(steps)), server_([this](int fd) { serve(fd); }, v6) {}
    std::uint16_t port() const { return server_.port(); }
    // What arrived so far, once it is at least `bytes` long (or ten seconds
    // passed): a client that gave up may be done before the server has read.
    std::string received(std::size_t bytes = 0) {
        // With the default of 0 the condition holds at once and this returns whatever is stored.
        // After ten seconds it returns a shorter string instead of failing, so the caller's
        // comparison shows which bytes are absent.
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, 10s, [&] { return received_.size() >= bytes; });
        return received_;
    }

private:
    // Runs the script from its first step for each connection it is given, while received_ keeps
    // growing across connections. The bytes of a step are stored before its reply goes out, so a
    // client that has seen the reply can rely on received() holding the request that caused it.
    void serve(int fd) {
        for (const Step& s : steps_) {
            std::string got;
            if (s.expect == 0) {
                got = testing::recv_head(fd, 3s);
            } else {
                got.resize(s.expect);
                // MSG_WAITALL keeps one message in one step even if TCP delivers it in pieces.
                // Without it a short read would answer too early and put all later steps out of
                // line.
                ssize_t n = recv(fd, got.data(), s.expect, MSG_WAITALL);
                // An error (-1) or a closed connection (0) records nothing, and a short read
                // records only the bytes that came, so the zero padding from the first resize
                // never reaches received_.
                got.resize(n > 0 ? static_cast<size_t>(n) : 0);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_ += got;
            }
            // Notified after the lock is released, so a woken received() need not wait for this
            // thread to let go of the mutex.
            arrived_.notify_all();
            // An empty reply ends the script: steps after it are not run.
            if (s.reply.empty()) {
                testing::recv_all(fd, 3s);  // hang until the client gives up
                break;
            }
            testing::send_all(fd, s.reply);
        }
        // Takes in what the client still sends before closing, because closing a TCP socket with
        // unread input can reset the connection and lose a reply the client has not read. These
        // bytes are not added to received_. The close that follows is what ends a probe that waits
        // for more than the script sent.
        testing::recv_all(fd, 500ms);
        close(fd);
    }
    std::vector<Step> steps_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string received_;
    // Must stay the last member: its handler uses steps_, the mutex, the condition variable and
    // received_. Members are constructed in declaration order and destroyed in reverse, so they
    // exist before the server starts and outlive it.
    TcpServer server_;
};

// How long a probe of a scripted server may take: a reply is waited for
// generously, so a loaded machine still meets it; only a server that hangs
// waits out the short time-out the case is about.
std::chrono::milliseconds probe_wait(bool hangs) {
    // Shorter than the 3 s for which a silent Scripted server holds the connection, so the
    // client's own time-out ends the probe and not the server's close.
    if (hangs) return 300ms;
    return 10s;
}

// Feeds fixed bytes to read_http_status over a real socket. With close_after the parser sees the
// end of the stream after the last byte; without it the connection stays open and only the blank
// line, the size limit or the time-out can end the read.
std::optional<std::uint16_t> status_of(const std::string& bytes, bool close_after = true,
                                       std::chrono::milliseconds timeout = probe_wait(false)) {
    TcpServer server([&](int fd) {
        testing::send_all(fd, bytes);
        if (close_after) {
            // Closes only the sending side. Heads without a blank line, such as "HTTP/1.1 200
            // OK\n\n", then end at once instead of costing the full time-out.
            shutdown(fd, SHUT_WR);
        }
        testing::recv_all(fd, 2s);
        close(fd);
    });
    // Declared after the server, so it is destroyed before it when the function returns.
    TcpStream conn(testing::tcp_connect(server.port()));
    conn.set_timeouts(timeout);
    return probe::read_http_status(conn);
}

TEST(ReadHttpStatus, StatusLines) {
    struct Case {
        std::string bytes;
        std::optional<std::uint16_t> status;
    };
    // 28 bytes of text and 9,000 of filler make 9,028 with no blank line, so the read has to stop
    // at the limit and still find the code at the front.
    const std::string long_head = "HTTP/1.1 204 No Content\r\nX: " + std::string(9000, 'a');
    // The table fixes the parsing rules: leading white space is skipped, the first word must start
    // with "HTTP/" in capitals, and the second must be a decimal number that fits 16 bits, with an
    // optional plus sign. So 65535 passes and 65536 does not. Literals such as "\xA0" "200" are
    // split because a hex escape takes in every hex digit that follows it.
    std::vector<Case> cases = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 200\r\n\r\n", 200},
        {"HTTP/1.1    407   Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 407},
        {"HTTP/1.1\t502\r\n\r\n", 502},
        {"  HTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/2 +301\r\n\r\n", 301},
        {"HTTP/1.1 0\r\n\r\n", 0},
        {"HTTP/1.1 65535\r\n\r\n", 65535},
        {"HTTP/1.1 65536\r\n\r\n", std::nullopt},
        {"HTTP/1.1 20x\r\n\r\n", std::nullopt},
        {"HTTP/1.1 +\r\n\r\n", std::nullopt},
        {"HTTP/1.1 -1\r\n\r\n", std::nullopt},
        {"HTTP/1.1\r\n\r\n", std::nullopt},
        {"HTTP 200\r\n\r\n", std::nullopt},
        {"HTTP/ 200\r\n\r\n", 200},
        {"http/1.1 200\r\n\r\n", std::nullopt},
        {"SSH-2.0-OpenSSH\r\n", std::nullopt},
        {"", std::nullopt},
        {"HTTP/1.1 200 OK\n\n", 200},        // no CR LF CR LF: read to the end
        {"HTTP/1.1 200 \xFF\xFE\r\n\r\n", 200},  // invalid UTF-8 after the code
        {"HTTP/1.1\xC3 200\r\n\r\n", 200},
        {"HTTP/1.1\xC2\xA0" "200\r\n\r\n", 200},      // no-break space separates too
        {"HTTP/1.1\xE3\x80\x80" "407\r\n\r\n", 407},  // ideographic space
        {"HTTP/1.1\x1F" "200\r\n\r\n", std::nullopt},  // a control byte is no white space
        {"HTTP/1.1 2\xC2\xA0" "00\r\n\r\n", 2},
        {long_head, 204},  // cut at 8,192 bytes
    };
    for (auto& c : cases) {
        // Cut to 40 bytes so that a failure on the long head does not print thousands of filler
        // characters.
        SCOPED_TRACE(c.bytes.substr(0, 40));
        EXPECT_EQ(status_of(c.bytes), c.status);
    }
}

TEST(ReadHttpStatus, StopsAtTheBlankLineAndAtTheSizeLimit) {
    // Bytes after the head stay in the stream for the tunnel.
    TcpServer server([](int fd) {
        testing::send_all(fd, "HTTP/1.1 200 OK\r\n\r\npayload");
        testing::recv_all(fd, 2s);
        close(fd);
    });
    TcpStream conn(testing::tcp_connect(server.port()));
    conn.set_timeouts(1s);
    EXPECT_EQ(probe::read_http_status(conn), 200);
    // The payload was sent together with the head, so it is found here only if read_http_status
    // took nothing beyond the blank line.
    EXPECT_EQ(probe::read_exact_or(conn, 7), "payload");

    // A long head from a server that keeps the connection open is not waited out.
    auto start = std::chrono::steady_clock::now();
    // 17 bytes of status line and 8,200 of filler make 8,217, just over the 8,192 limit. The bound
    // of 4 s below is under the 5 s time-out, so a read that sat out its time-out would fail the
    // test.
    EXPECT_EQ(status_of("HTTP/1.1 200 OK\r\n" + std::string(8200, 'h'), false, 5s), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    // A head that never ends within the time-out is a read error.
    EXPECT_EQ(status_of("HTTP/1.1 200 OK\r\n", false, probe_wait(true)), std::nullopt);
}

TEST(ReadExactOr, ShortStream) {
    TcpServer server([](int fd) {
        testing::send_all(fd, "abc");
        close(fd);
    });
    TcpStream conn(testing::tcp_connect(server.port()));
    conn.set_timeouts(1s);
    // Three of four bytes arrive before the end of the stream; the result is nothing at all, not
    // the partial "abc".
    EXPECT_EQ(probe::read_exact_or(conn, 4), std::nullopt);
}

// Each test gets its own web server, the target behind the real proxies. Tests against scripted
// servers name api.example instead, which is only text in the request since the script never
// connects anywhere.
class DirectProbe : public ::testing::Test {
protected:
    HttpServer web;
    std::string web_host = "127.0.0.1";
};

TEST_F(DirectProbe, HttpProxyWithBasicAuth) {
    Tinyproxy proxy(testing::free_port(), "bob", "pa55");
    ASSERT_TRUE(proxy.ready());
    struct Case {
        const char* name;
        std::optional<std::string> user, password;
        ProbeOutcome outcome;
    };
    // The proxy demands credentials, so leaving them out and getting them wrong give the same
    // outcome. The last case shows that a password alone counts as no credentials.
    std::vector<Case> cases = {
        {"right credentials", "bob", "pa55", ProbeOutcome::Reachable},
        {"wrong password", "bob", "nope", ProbeOutcome::AuthRejected},
        {"no credentials", std::nullopt, std::nullopt, ProbeOutcome::AuthRejected},
        {"password without user is not sent", std::nullopt, "pa55", ProbeOutcome::AuthRejected},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe::probe_proxy_direct(make_proxy(ProxyScheme::Http, proxy.port(), c.user, c.password), web_host,
                                            web.port(), 3s),
                  c.outcome);
    }
    // A proxy that cannot reach the target refuses for another reason.
    EXPECT_EQ(probe::probe_proxy_direct(make_proxy(ProxyScheme::Http, proxy.port(), "bob", "pa55"), web_host,
                                        testing::free_port(), 3s),
              ProbeOutcome::Unreachable);
}

TEST_F(DirectProbe, HttpRequestBytes) {
    struct Case {
        std::optional<std::string> user, password;
        std::string auth_line;
    };
    // A user without a password still gets the colon, so "bob:" is encoded; a password without a
    // user produces no header line.
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt, ""},
        {"bob", "pa55", "Proxy-Authorization: Basic " + base64::encode("bob:pa55") + "\r\n"},
        {"bob", std::nullopt, "Proxy-Authorization: Basic " + base64::encode("bob:") + "\r\n"},
        {std::nullopt, "pa55", ""},
    };
    for (auto& c : cases) {
        Scripted server({{0, "HTTP/1.1 200 OK\r\n\r\n"}});
        EXPECT_EQ(probe::probe_proxy_direct(make_proxy(ProxyScheme::Http, server.port(), c.user, c.password),
                                            "api.example", 443, 2s),
                  ProbeOutcome::Reachable);
        // No byte count is needed here: the probe came back as Reachable, so it had read the
        // reply, and the head was stored before that reply was sent.
        EXPECT_EQ(server.received(),
                  "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\n" + c.auth_line + "\r\n");
    }
    // An IPv6 target gets no brackets on this path.
    Scripted server({{0, "HTTP/1.1 200 OK\r\n\r\n"}});
    probe::probe_proxy_direct(make_proxy(ProxyScheme::Http, server.port()), "::1", 443, 2s);
    // 28 characters reach just past the request line, "CONNECT ::1:443 HTTP/1.1" plus the line end
    // and "Ho", enough to show the address form. Probes through the local port do add brackets;
    // see the end of AnswersOtherThan200.
    EXPECT_EQ(server.received().substr(0, 28), "CONNECT ::1:443 HTTP/1.1\r\nHo");
}

TEST_F(DirectProbe, HttpProxyAnswers) {
    struct Case {
        std::string reply;
        ProbeOutcome outcome;
    };
    // Only exactly 200 counts as Reachable, so 204 fails although it is a success code. Both 401
    // and 407 mean AuthRejected, while 403 is treated as a refusal that has nothing to do with
    // credentials.
    std::vector<Case> cases = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", ProbeOutcome::Reachable},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", ProbeOutcome::AuthRejected},
        {"HTTP/1.0 401 Unauthorized\r\n\r\n", ProbeOutcome::AuthRejected},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", ProbeOutcome::Unreachable},
        {"HTTP/1.1 204 No Content\r\n\r\n", ProbeOutcome::Unreachable},
        {"\x05\x00", ProbeOutcome::Unreachable},
        {"", ProbeOutcome::Unreachable},  // hangs: the time-out ends it
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Scripted server({{0, c.reply}});
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe::probe_proxy_direct(make_proxy(ProxyScheme::Http, server.port()), "api.example", 443,
                                            probe_wait(c.reply.empty())),
                  c.outcome);
        // Replies that do not hang are probed with a 10 s time-out, so finishing within 2 s proves
        // that the answer or the server's close decided the outcome.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
}

TEST_F(DirectProbe, Socks5WithUserAndPassword) {
    Microsocks proxy(testing::free_port(), "alice", "s3cret");
    Microsocks open_proxy(testing::free_port());
    ASSERT_TRUE(proxy.ready());
    ASSERT_TRUE(open_proxy.ready());
    struct Case {
        const char* name;
        std::uint16_t port;
        std::optional<std::string> user, password;
        std::uint16_t target;
        ProbeOutcome outcome;
    };
    // An open server picks the method without authentication even when a user is offered, so the
    // password "x" is never judged. In the last case the credentials are right and the unused
    // target port is what fails.
    std::vector<Case> cases = {
        {"right credentials", proxy.port(), "alice", "s3cret", web.port(), ProbeOutcome::Reachable},
        {"wrong password", proxy.port(), "alice", "wrong", web.port(), ProbeOutcome::AuthRejected},
        {"no credentials", proxy.port(), std::nullopt, std::nullopt, web.port(), ProbeOutcome::AuthRejected},
        {"open server", open_proxy.port(), std::nullopt, std::nullopt, web.port(), ProbeOutcome::Reachable},
        {"open server, user offered", open_proxy.port(), "alice", "x", web.port(), ProbeOutcome::Reachable},
        {"target refuses", proxy.port(), "alice", "s3cret", testing::free_port(), ProbeOutcome::Unreachable},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe::probe_proxy_direct(make_proxy(ProxyScheme::Socks5, c.port, c.user, c.password), web_host,
                                            c.target, 3s),
                  c.outcome);
    }
}

TEST_F(DirectProbe, Socks5Exchanges) {
    const std::string ok_reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);
    struct Case {
        const char* name;
        std::optional<std::string> user, password;
        std::vector<Scripted::Step> steps;
        ProbeOutcome outcome;
        std::string sent;  // what the server must have received
    };
    // The target goes out as a host name (type 3) even when it is an IPv4 address: 5 header bytes
    // ending in the length 9, the 9 characters, and 2 bytes for port 443, 16 in all.
    const std::string connect_req = std::string("\x05\x01\x00\x03\x09", 5) + "127.0.0.1" + std::string("\x01\xbb", 2);
    // The greeting has 3 bytes without a user and 4 with one. The credentials message has 3 fixed
    // bytes plus both texts: "ab" and "xyz" give 8, "ab" alone 5, "ab" and "c" 6. Failures while
    // choosing a method or checking credentials are AuthRejected, even a close after one byte; a
    // first byte other than 5, a failed connect and silence are Unreachable. The answer 09 00
    // passes and 01 01 does not, so only the second byte decides.
    std::vector<Case> cases = {
        {"no auth", std::nullopt, std::nullopt, {{3, std::string("\x05\x00", 2)}, {connect_req.size(), ok_reply}},
         ProbeOutcome::Reachable, std::string("\x05\x01\x00", 3) + connect_req},
        {"user and password", "ab", "xyz", {{4, std::string("\x05\x02", 2)}, {8, std::string("\x01\x00", 2)}, {connect_req.size(), ok_reply}},
         ProbeOutcome::Reachable, std::string("\x05\x02\x00\x02", 4) + std::string("\x01\x02", 2) + "ab\x03xyz" + connect_req},
        {"user without password", "ab", std::nullopt, {{4, std::string("\x05\x02", 2)}, {5, std::string("\x01\x00", 2)}, {connect_req.size(), ok_reply}},
         ProbeOutcome::Reachable, std::string("\x05\x02\x00\x02\x01\x02", 6) + "ab" + std::string("\x00", 1) + connect_req},
        {"status byte not examined", "ab", "c", {{4, std::string("\x05\x02", 2)}, {6, std::string("\x09\x00", 2)}, {connect_req.size(), ok_reply}},
         ProbeOutcome::Reachable, ""},
        {"no acceptable method", std::nullopt, std::nullopt, {{3, "\x05\xff"}}, ProbeOutcome::AuthRejected, ""},
        {"asks for auth without a user", std::nullopt, std::nullopt, {{3, "\x05\x02"}}, ProbeOutcome::AuthRejected, ""},
        {"other method", "ab", "c", {{4, "\x05\x01"}}, ProbeOutcome::AuthRejected, ""},
        {"credentials refused", "ab", "c", {{4, "\x05\x02"}, {6, "\x01\x01"}}, ProbeOutcome::AuthRejected, ""},
        {"closes after credentials", "ab", "c", {{4, "\x05\x02"}, {6, "x"}}, ProbeOutcome::AuthRejected, ""},
        {"not socks", std::nullopt, std::nullopt, {{3, "HTTP/1.1 400 Bad\r\n\r\n"}}, ProbeOutcome::Unreachable, ""},
        {"connection refused reply", std::nullopt, std::nullopt, {{3, std::string("\x05\x00", 2)}, {connect_req.size(), std::string("\x05\x05\x00\x01", 4)}},
         ProbeOutcome::Unreachable, ""},
        {"short connect reply", std::nullopt, std::nullopt, {{3, std::string("\x05\x00", 2)}, {connect_req.size(), std::string("\x05\x00\x00", 3)}},
         ProbeOutcome::Unreachable, ""},
        {"hangs after greeting", std::nullopt, std::nullopt, {{3, ""}}, ProbeOutcome::Unreachable, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted server(c.steps);
        // Only the last step may be silent, so it alone selects the time-out. back() needs at
        // least one step in every case.
        EXPECT_EQ(probe::probe_proxy_direct(make_proxy(ProxyScheme::Socks5, server.port(), c.user, c.password),
                                            "127.0.0.1", 443, probe_wait(c.steps.back().reply.empty())),
                  c.outcome);
        // Cases with an empty string check the outcome only.
        if (!c.sent.empty()) {
            EXPECT_EQ(server.received(c.sent.size()), c.sent);
        }
    }
}

TEST_F(DirectProbe, AddressesOfTheProxy) {
    Tinyproxy v4_only(testing::free_port());
    ASSERT_TRUE(v4_only.ready());
    // "localhost" names ::1 and 127.0.0.1; the proxy listens only on the
    // latter, so whichever comes first, the probe ends up connected.
    EXPECT_EQ(probe::probe_proxy_direct(
                  make_proxy(ProxyScheme::Http, v4_only.port(), std::nullopt, std::nullopt, ProxyHost::hostname("localhost")),
                  web_host, web.port(), 3s),
              ProbeOutcome::Reachable);
    // The same probe over IPv6: the server listens with v6 set and the proxy address is ::1,
    // written as 15 zero bytes and a 1.
    Scripted v6({{0, "HTTP/1.1 200 OK\r\n\r\n"}}, true);
    EXPECT_EQ(probe::probe_proxy_direct(make_proxy(ProxyScheme::Http, v6.port(), std::nullopt, std::nullopt,
                                                   ProxyHost(Ipv6Addr{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})),
                                        "api.example", 443, 2s),
              ProbeOutcome::Reachable);
    struct Case {
        const char* name;
        UserProxy proxy;
    };
    // Failing to reach the proxy itself is also Unreachable, whichever scheme is used. The
    // .invalid domain is reserved and never resolves, so port 8080 is not contacted.
    std::vector<Case> cases = {
        {"nothing listening", make_proxy(ProxyScheme::Http, testing::free_port())},
        {"nothing listening, socks", make_proxy(ProxyScheme::Socks5, testing::free_port())},
        {"name does not resolve",
         make_proxy(ProxyScheme::Http, 8080, std::nullopt, std::nullopt, ProxyHost::hostname("no-such-host.invalid"))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probe::probe_proxy_direct(c.proxy, "api.example", 443, 1s), ProbeOutcome::Unreachable);
    }
}

// Sends real traffic down the whole chain: probe, the engine's local port, the SOCKS upstream with
// credentials, and the web server. It covers both loopback families and then the state after the
// engine has stopped.
TEST(LocalProbe, ThroughTheStandInEngine) {
    HttpServer web;
    Microsocks upstream(testing::free_port(), "alice", "s3cret");
    ASSERT_TRUE(upstream.ready());
    std::uint16_t port = testing::free_port();
    // User, password and port must match the upstream started above, or the engine could not log
    // in and the probes would fail.
    std::string outbound = R"({"password":"s3cret","server":"127.0.0.1","server_port":)" +
                           std::to_string(upstream.port()) +
                           R"(,"tag":"vastel-upstream","type":"socks","username":"alice","version":"5"})";
    testing::Child engine({VORLO_SING_BOX, "run", "-c", "stdin", "--disable-color"}, {"PATH=/usr/bin:/bin"},
                          testing::engine_config(port, outbound));
    // Both listeners are awaited because the loop below uses each of them, and the engine may open
    // them at different moments.
    ASSERT_TRUE(testing::wait_port(port, false, 30s));
    ASSERT_TRUE(testing::wait_port(port, true, 30s));
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        auto conn = probe::connect_through_local(port, v6, "127.0.0.1", web.port(), 3s);
        ASSERT_TRUE(conn);
        // The tunnel is ready for use.
        ASSERT_TRUE(conn->write_all("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        // This is the second head on the connection, sent by the web server itself. It parses only
        // if connect_through_local consumed the engine's CONNECT answer exactly up to its blank
        // line.
        EXPECT_EQ(probe::read_http_status(*conn), 200);
        EXPECT_TRUE(probe::probe_through_local(port, v6, "localhost", web.port(), 3s));
        // The engine answers 502 when the target cannot be reached.
        EXPECT_FALSE(probe::probe_through_local(port, v6, "127.0.0.1", testing::free_port(), 3s));
    }
    engine.stop();
    // The same target answered a moment ago, so the failure comes from the stopped engine.
    EXPECT_FALSE(probe::probe_through_local(port, false, "127.0.0.1", web.port(), 1s));
}

TEST(LocalProbe, AnswersOtherThan200) {
    struct Case {
        std::string reply;
        bool granted;
    };
    // As on the direct path only 200 opens the tunnel, but here the result is a plain yes or no,
    // with no separate outcome for refused credentials.
    std::vector<Case> cases = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", true},
        {"HTTP/1.0 200\r\n\r\n", true},
        {"HTTP/1.1 204 No Content\r\n\r\n", false},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", false},
        {"garbage\r\n\r\n", false},
        {"", false},  // hangs
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Scripted engine({{0, c.reply}});
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probe::probe_through_local(engine.port(), false, "api.example", 443, probe_wait(c.reply.empty())),
                  c.granted);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        const std::string head = "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\n\r\n";
        // The comparison covers the whole head, so it also shows that no Proxy-Authorization line
        // is sent to the local port.
        EXPECT_EQ(engine.received(head.size()), head);
    }
    Scripted v6engine({{0, "HTTP/1.1 200 OK\r\n\r\n"}}, true);
    EXPECT_TRUE(probe::probe_through_local(v6engine.port(), true, "2001:db8::1", 443, 1s));
    // Here an IPv6 target is put in brackets, both in the request line and in Host, which keeps
    // the port apart from the address.
    EXPECT_EQ(v6engine.received(), "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
    EXPECT_FALSE(probe::probe_through_local(testing::free_port(), false, "api.example", 443, 1s));
}

// Checks only that a host is set, not which one, so a build can change it without breaking the
// test.
TEST(ClaudeApiHost, IsABuildSetting) { EXPECT_FALSE(probe::claude_api_host().empty()); }

}  // namespace
}  // namespace vorlo
