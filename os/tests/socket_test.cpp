/*
 * Checks socket addresses first and then connections made with them over IPv4, IPv6 and Unix
 * sockets. listeners() opens one listener per family, and local_address() reads back where each
 * one ended up, which is what connect_within() is then given. The connection tests cover the three
 * outcomes a caller must tell apart: connected, refused at once and timed out. They run on a
 * single thread, because the kernel completes a connection into the listener's queue before anyone
 * accepts it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <vector>

#include "os/io.hpp"
#include "os/socket.hpp"
#include "testing/peers.hpp"

namespace vorlo::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SocketAddress, BuildsEachFamily) {
    auto v4 = SocketAddress::ipv4({192, 0, 2, 7}, 8080);
    EXPECT_EQ(v4.family(), AF_INET);
    EXPECT_EQ(v4.length, sizeof(sockaddr_in));
    EXPECT_EQ(v4.port(), 8080);
    EXPECT_EQ(ntohl(reinterpret_cast<const sockaddr_in*>(v4.get())->sin_addr.s_addr), 0xC0000207u);

    auto v6 = SocketAddress::loopback_v6(443);
    EXPECT_EQ(v6.family(), AF_INET6);
    EXPECT_EQ(v6.length, sizeof(sockaddr_in6));
    EXPECT_EQ(v6.port(), 443);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(v6.get())->sin6_addr));

    auto un = SocketAddress::unix_path("/tmp/x.sock");
    ASSERT_TRUE(un.ok());
    EXPECT_EQ(un->family(), AF_UNIX);
    // A Unix address has no port, and asking for one gives 0 instead of an error.
    EXPECT_EQ(un->port(), 0);
    EXPECT_STREQ(reinterpret_cast<const sockaddr_un*>(un->get())->sun_path, "/tmp/x.sock");

    auto copy = SocketAddress::from(v4.get(), v4.length);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy->port(), 8080);
    EXPECT_EQ(copy->length, v4.length);
}

TEST(SocketAddress, RefusesWhatCannotBeAddressed) {
    struct Case {
        std::string path;
        int err;
    };
    // Used just for the size of sun_path, which differs between systems.
    sockaddr_un probe{};
    // An embedded NUL is refused because the kernel would stop at it and use the shorter "/tmp/a".
    // In the last case the slash alone already makes the path one character longer than the whole
    // field.
    const Case cases[] = {
        {"", EINVAL},
        {std::string("/tmp/a\0b", 8), EINVAL},
        {"/" + std::string(sizeof probe.sun_path, 'a'), ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        auto r = SocketAddress::unix_path(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().err, c.err) << c.path;
    }
    // The longest path that fits: a slash and size - 2 letters make size - 1 characters, which
    // leaves one byte for the NUL.
    EXPECT_TRUE(SocketAddress::unix_path("/" + std::string(sizeof probe.sun_path - 2, 'a')).ok());

    sockaddr other{};
    other.sa_family = AF_UNSPEC;
    auto r = SocketAddress::from(&other, sizeof other);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().err, EAFNOSUPPORT);
}

// A loopback listener on a free port of each family, and a Unix one.
std::vector<std::pair<std::string, Fd>> listeners(const testing::TempDir& dir, int backlog = 16) {
    std::vector<std::pair<std::string, Fd>> out;
    for (auto address : {SocketAddress::loopback_v4(0), SocketAddress::loopback_v6(0)}) {
        // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
        // The address used here still says 0 afterwards; the real port has to be read from the
        // listener.
        auto l = listen_on(address, {.backlog = backlog});
        EXPECT_TRUE(l.ok()) << l.error().display();
        if (l) out.emplace_back(address.family() == AF_INET ? "v4" : "v6", std::move(*l));
    }
    // The name is fixed, so a folder can serve one call at a time; each test brings its own.
    auto un = SocketAddress::unix_path(dir.str() + "/s.sock");
    auto l = listen_on(*un, {.backlog = backlog});
    EXPECT_TRUE(l.ok());
    if (l) out.emplace_back("unix", std::move(*l));
    return out;
}

TEST(Connect, ReachesAListenerAndCarriesBytes) {
    testing::TempDir dir;
    for (auto& [name, listener] : listeners(dir)) {
        auto address = local_address(listener.get());
        ASSERT_TRUE(address.ok()) << name;
        if (address->family() != AF_UNIX) {
            EXPECT_NE(address->port(), 0) << name;
        }
        auto conn = connect_within(*address, Deadline::after(30s));
        ASSERT_TRUE(conn.ok()) << name << ": " << conn.error().display();
        EXPECT_TRUE(::fcntl(conn->get(), F_GETFD) & FD_CLOEXEC) << name;
        // A connect with a deadline may need non-blocking mode on the way, but the caller must get
        // back an ordinary blocking socket.
        EXPECT_FALSE(::fcntl(conn->get(), F_GETFL) & O_NONBLOCK) << name;

        auto served = accept_connection(listener.get());
        ASSERT_TRUE(served.ok()) << name;
        EXPECT_TRUE(::fcntl(served->get(), F_GETFD) & FD_CLOEXEC) << name;
        ASSERT_TRUE(write_all(conn->get(), "ping", Deadline::after(30s)).ok());
        char buf[4];
        auto n = read_exact(served->get(), buf, 4, Deadline::after(30s));
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(std::string(buf, *n), "ping") << name;
    }
}

TEST(Connect, NobodyListeningIsRefusedAtOnce) {
    testing::TempDir dir;
    std::vector<SocketAddress> gone;
    for (auto& [name, listener] : listeners(dir)) {
        auto address = local_address(listener.get());
        ASSERT_TRUE(address.ok());
        // The address is copied out because the listener closes when the loop ends, and its port
        // could no longer be asked for then.
        gone.push_back(*address);
    }  // every listener is closed here
    for (const auto& address : gone) {
        auto conn = connect_within(address, Deadline::after(30s));
        ASSERT_FALSE(conn.ok());
        EXPECT_FALSE(conn.error().is_timeout());
        EXPECT_EQ(conn.error().err, ECONNREFUSED);
    }
    // Closing a Unix listener leaves its socket file behind, so the connects above found a file
    // and were refused. A path that was never bound fails with ENOENT instead.
    auto missing = SocketAddress::unix_path(dir.str() + "/missing.sock");
    auto conn = connect_within(*missing, Deadline::after(30s));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().err, ENOENT);
}

TEST(Connect, ListenerThatNeverAnswersTimesOut) {
    // A listener whose queue is full and that never accepts: TCP drops the
    // handshake, a Unix socket refuses with EAGAIN; both wait the deadline out.
    testing::TempDir dir;
    for (auto& [name, listener] : listeners(dir, 0)) {
        auto address = local_address(listener.get());
        ASSERT_TRUE(address.ok());
        // Holds the connections that got through, so they stay open and go on filling the queue
        // instead of being closed between attempts.
        std::vector<Fd> queued;
        bool timed_out = false;
        // Even a backlog of 0 lets some connections in, and how many depends on the system. The
        // loop connects until one attempt fails, which must be a timeout after the full 200 ms,
        // and 16 attempts must be enough to get there.
        for (int i = 0; i < 16 && !timed_out; ++i) {
            auto start = Clock::now();
            auto conn = connect_within(*address, Deadline::after(200ms));
            if (conn) {
                queued.push_back(std::move(*conn));
                continue;
            }
            ASSERT_TRUE(conn.error().is_timeout()) << name << ": " << conn.error().display();
            EXPECT_GE(Clock::now() - start, 200ms) << name;
            timed_out = true;
        }
        EXPECT_TRUE(timed_out) << name;
    }
}

}  // namespace
}  // namespace vorlo::os
