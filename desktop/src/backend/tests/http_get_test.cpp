/*
 * Checks http_get against real servers on loopback: which URLs it accepts, how it treats status
 * codes and body size, and which error code each failure gives. Most tests start a small scripted
 * server that keeps the request head it received and then answers with fixed bytes, stalls or
 * drops the connection. One test uses an openssl server with a self-signed certificate, and the
 * last two read file URLs, which are taken only when the caller asks for them.
 */
#include "backend/http_get.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/peers.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::testing {
namespace {

using namespace std::chrono_literals;
using http::http_get;
using http::FileUrls;
using http::kHttpBodyLimit;
using http::kHttpTimeout;

// Long enough for a loopback answer, and short enough that the cases which wait for the time-out
// stay quick.
constexpr auto kShort = 1000ms;

// Without a Content-Length in `extra`, the end of the connection marks the end of the body. Each
// extra header must bring its own line ending, since the blank line follows directly.
std::string head(std::string_view status, std::string_view extra = "") {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) + "Connection: close\r\n\r\n";
}

// The length is computed from the body, so the client can tell that the body is complete.
std::string ok_with(const std::string& body) {
    return head("200 OK", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// A loopback HTTP server: each connection reads one request head, keeps it,
// and runs `answer` on the connection.
class ScriptedHttp {
public:
    explicit ScriptedHttp(std::function<void(int fd)> answer)
        : answer_(std::move(answer)), server_([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return server_.port(); }
    std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/x") const {
        return "http://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
    }
    // Copies under the lock, because the server stores the head while handling a connection. The
    // string is empty until a request has arrived, which tests use to show that none was sent.
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    // The head is stored before the answer goes out, so a test that has received its reply finds
    // the matching request.
    void serve(int fd) {
        std::string h = recv_head(fd, 10s);
        {
            std::lock_guard lock(mutex_);
            request_ = h;
        }
        // An empty head means that no request came in, for example when a client connects and
        // leaves; there is nothing to answer then.
        if (!h.empty()) answer_(fd);
        ::close(fd);
    }
    std::function<void(int)> answer_;
    std::mutex mutex_;
    std::string request_;
    // Declared last so that it is built after the members its handler uses and destroyed before
    // them.
    TcpServer server_;
};

// The bytes are captured by value, so the answer can be sent again for each connection after the
// argument is gone.
std::function<void(int)> replies(std::string bytes) {
    return [bytes](int fd) { send_all(fd, bytes); };
}

TEST(HttpGet, LocalHttpAnswersTheBodyWithTheAppsUserAgent) {
    ScriptedHttp server(replies(ok_with("manifest body")));
    for (std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto got = http_get(server.url(host), "0.1.7", kShort);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, "manifest body");
        // The version argument ends up in the User-Agent. The line breaks on both sides make this
        // match a whole header line.
        EXPECT_NE(server.request().find("\r\nUser-Agent: Brenmoor/0.1.7\r\n"), std::string::npos) << server.request();
        // A search from the end limited to position 0 matches only at the start, so this tests the
        // first line of the request.
        EXPECT_EQ(server.request().rfind("GET /x HTTP/1.1\r\n", 0), 0u);
    }
}

TEST(HttpGet, OtherSchemesAndHostsAreRefusedBeforeAnyRequest) {
    ScriptedHttp server(replies(ok_with("x")));
    const std::string port = std::to_string(server.port());
    for (std::string url : {std::string("http://example.org/"), "HTTP://localhost:" + port + "/",
                            "Http://127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/", std::string("file:/"),
                            std::string(""), std::string("http://"), std::string("FILE:///etc/hostname"),
                            "http://127.0.0.2:" + port + "/", "http://127.0.0.1.example.org:" + port + "/",
                            std::string("http://localhost.example.org/"), "http://127.0.0.10:" + port + "/"}) {
        SCOPED_TRACE(url);
        auto got = http_get(url, "0.1.7", kShort);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "URL_SCHEME");
    }
    // Several of the URLs carry this server's port, so an empty request shows that they were
    // turned down before anything was sent.
    EXPECT_EQ(server.request(), "");
}

TEST(HttpGet, StatusOutsideTwoHundredsIsRefusedWithoutFollowing) {
    struct Case {
        std::string status;
        std::string extra;
        std::string want;
    };
    // An empty `want` marks success: 204 lies within the two hundreds and gives an empty body. The
    // redirect is reported as its own status; following it to port 1 would give a connection error
    // instead.
    const Case cases[] = {
        {"404 Not Found", "Content-Length: 9\r\n", "HTTP_404"},
        {"302 Found", "Location: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n", "HTTP_302"},
        {"500 Internal Server Error", "", "HTTP_500"},
        {"204 No Content", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A refused status leaves the body unread: the server never sends it.
        ScriptedHttp server(replies(head(c.status, c.extra)));
        auto got = http_get(server.url(), "0.1.7", kShort);
        if (c.want.empty()) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, "");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.want);
        }
    }
}

// A body of exactly the limit is returned whole; a single byte more fails and yields no partial
// body.
TEST(HttpGet, BodyBoundIsInclusive) {
    for (std::size_t size : {kHttpBodyLimit, kHttpBodyLimit + 1}) {
        SCOPED_TRACE(size);
        ScriptedHttp server(replies(ok_with(std::string(size, 'a'))));
        auto got = http_get(server.url(), "0.1.7", 10s);
        if (size == kHttpBodyLimit) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->size(), size);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "TOO_LARGE");
        }
    }
}

TEST(HttpGet, EndlessBodyStopsAtTheBoundNotAtTheTimeOut) {
    std::atomic<std::size_t> sent{0};
    // No length is announced, so the client has to count bytes as they arrive. The loop ends when
    // sending fails, which happens once the client has closed the connection.
    ScriptedHttp server([&](int fd) {
        if (!send_all(fd, head("200 OK"))) return;
        const std::string chunk(64 * 1024, 'z');
        while (send_all(fd, chunk)) sent += chunk.size();
    });
    const auto began = std::chrono::steady_clock::now();
    auto got = http_get(server.url(), "0.1.7", 30s);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "TOO_LARGE");
    // Half of the time-out, so a transfer that ran until the time-out cannot pass.
    EXPECT_LT(took, 15s);
    // Well under what a transfer to the time-out would have taken in.
    EXPECT_LT(sent.load(), 64u * 1024 * 1024);
}

// The code depends on how far the exchange got: CONNECT for no connection, TIMEOUT while waiting
// for the head, BODY for anything that goes wrong after the head, and REQUEST for a URL that
// cannot be made into a request.
TEST(HttpGet, TransportFailuresHaveTheirCodes) {
    // Before the head: no answer at all.
    ScriptedHttp silent([](int fd) { (void)recv_all(fd, 5s); });
    // After the head: the connection drops inside the announced body.
    ScriptedHttp dropping(replies(head("200 OK", "Content-Length: 100\r\n") + "only part"));
    // After the head too: the body stalls until the time-out.
    ScriptedHttp stalling([](int fd) {
        // Four of the 100 announced bytes are sent. The server then holds the connection open for
        // up to 5 seconds, longer than the client's one second, so the client gives up first.
        send_all(fd, head("200 OK", "Content-Length: 100\r\n") + "part");
        (void)recv_all(fd, 5s);
    });
    // Nothing listens on this port, so the connection is refused at once.
    const uint16_t closed = free_port();
    struct Case {
        std::string url;
        std::string want;
    };
    // The top-level name "invalid" is reserved and does not resolve, and port 99999 is above the
    // highest possible one, 65535. A stall inside the body is BODY and not TIMEOUT, although time
    // ran out there too.
    const Case cases[] = {
        {silent.url(), "TIMEOUT"},
        {dropping.url(), "BODY"},
        {stalling.url(), "BODY"},
        {"http://127.0.0.1:" + std::to_string(closed) + "/", "CONNECT"},
        {"https://no-such-host.invalid/", "CONNECT"},
        {"http://localhost:99999/", "REQUEST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = http_get(c.url, "0.1.7", kShort);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST(HttpGet, SelfSignedServerIsNotTrusted) {
    TempDir dir;
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    // A throwaway key and certificate, signed by itself and valid for one day, so no certificate
    // authority vouches for it.
    auto made = run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", key, "-out", cert},
                            {"PATH=/usr/bin:/bin"}, "");
    ASSERT_EQ(made.status, 0) << made.err;
    const uint16_t port = free_port();
    Child server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
                  "-www", "-quiet"},
                 {"PATH=/usr/bin:/bin"}, std::nullopt, (dir / "s_server.log").string());
    // Waiting for the port matters: a server that was not yet listening would also give CONNECT,
    // and the test would pass without any certificate having been checked.
    ASSERT_TRUE(wait_port(port, false, 10s)) << slurp(dir / "s_server.log");
    auto got = http_get("https://127.0.0.1:" + std::to_string(port) + "/", "0.1.7", 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "CONNECT");
}

TEST(HttpGet, FileUrlsReadTheNamedPath) {
    TempDir dir;
    spit(dir / "doc.json", "{\"v\":1}");
    // Held to the same bound as a body.
    spit(dir / "limit.bin", std::string(kHttpBodyLimit, 'b'));
    spit(dir / "big.bin", std::string(kHttpBodyLimit + 1, 'b'));
    const std::string absolute = (dir / "doc.json").string();
    const auto here = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back right after the call
    // and before the first fatal check, which could otherwise leave later tests in this folder.
    std::filesystem::current_path(dir.path());
    auto relative = http_get("file://doc.json", "0.1.7", kHttpTimeout, FileUrls::Taken);
    std::filesystem::current_path(here);

    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(*relative, "{\"v\":1}");
    auto whole = http_get("file://" + absolute, "0.1.7", kHttpTimeout, FileUrls::Taken);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, "{\"v\":1}");
    auto limit = http_get("file://" + (dir / "limit.bin").string(), "0.1.7", kHttpTimeout, FileUrls::Taken);
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ(limit->size(), kHttpBodyLimit);
    auto big = http_get("file://" + (dir / "big.bin").string(), "0.1.7", kHttpTimeout, FileUrls::Taken);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "TOO_LARGE");

    auto missing = http_get("file://" + (dir / "absent").string(), "0.1.7", kHttpTimeout, FileUrls::Taken);
    ASSERT_FALSE(missing);
    // Errors from the file system carry the prefix "FILE:" followed by the reason.
    EXPECT_EQ(missing.error(), "FILE:entity not found");
}

TEST(HttpGet, FileUrlsAreTakenOnlyWhenAskedAndNeverBlock) {
    TempDir dir;
    spit(dir / "doc.json", "{}");
    // Without the last argument file URLs are refused like any other unknown scheme, although the
    // file exists and is readable.
    auto refused = http_get("file://" + (dir / "doc.json").string(), "0.1.7");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "URL_SCHEME");
    // Each kind of planted entry must end in the same error, so the caller gets an answer instead
    // of a read that waits.
    for (auto what : kPlanted) {
        SCOPED_TRACE(planted_name(what));
        plant(dir / "latest.json", what);
        auto got = http_get("file://" + (dir / "latest.json").string(), "0.1.7", kHttpTimeout, FileUrls::Taken);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "FILE:invalid input parameter");
    }
}

}  // namespace
}  // namespace vorlo::testing
