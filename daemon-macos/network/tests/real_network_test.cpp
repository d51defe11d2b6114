// The probes and the exit address against loopback servers that play the
// engine's port, and the system clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "daemon-macos/network/clock.hpp"
#include "daemon-macos/network/network.hpp"
#include "testing/peers.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
using testing::TcpServer;

// Plays the engine's local port: reads one request head and answers `reply`.
TcpServer answering(std::string reply) {
    return TcpServer([reply](int fd) {
        (void)testing::recv_head(fd, 5s);
        (void)testing::send_all(fd, reply);
        ::shutdown(fd, SHUT_WR);
        (void)testing::recv_all(fd, 5s);
        ::close(fd);
    });
}

TEST(ProbeLocal, ThroughAConnectServer) {
    TcpServer grants = answering("HTTP/1.1 200 Connection established\r\n\r\n");
    TcpServer refuses = answering("HTTP/1.1 403 Forbidden\r\n\r\n");
    std::uint16_t closed = testing::free_port();

    RealNetwork real;
    real.timeout = 5s;
    FakeNetwork live;
    live.live_local = true;
    live.live_target_port = 443;
    live.local_ok->store(false);  // not consulted when live

    for (Network* net : {static_cast<Network*>(&real), static_cast<Network*>(&live)}) {
        auto ok = net->probe_local(grants.port(), false);
        EXPECT_TRUE(ok.ok);
        ASSERT_TRUE(ok.latency_ms.has_value());
        EXPECT_LT(*ok.latency_ms, 5000u);
        EXPECT_EQ(net->probe_local(refuses.port(), false), (LocalProbe{std::nullopt, false}));
        EXPECT_EQ(net->probe_local(closed, false), (LocalProbe{std::nullopt, false}));
    }
    EXPECT_EQ(live.probe_calls->load(), 3u);
}

// Plays the proxy in front of the echo service: curl sends it the plain-HTTP
// request for the echo address.
TEST(ExitAddress, WhatCurlPrintsThroughTheProxy) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"IPv4 and a newline", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n198.51.100.7\n", "198.51.100.7"},
        {"IPv6", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n2001:db8::7\n", "2001:db8::7"},
        {"HTML page", "HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n<html><b>1.2.3.4</b></html>", std::nullopt},
        // curl exits non-zero on the short body; what it printed still counts.
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n198.51.100.9\n", "198.51.100.9"},
        {"nothing", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::string head;
        TcpServer proxy([&](int fd) {
            auto got = testing::recv_head(fd, 5s);
            {
                std::lock_guard lock(mutex);
                head = got;
            }
            (void)testing::send_all(fd, c.reply);
            ::close(fd);
        });
        RealNetwork net;
        net.ip_echo_url = "http://echo.invalid/ip";
        EXPECT_EQ(net.exit_address(proxy.port()), c.want);
        std::lock_guard lock(mutex);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET http://echo.invalid/ip HTTP/1.1");
    }
}

TEST(ExitAddress, AbsentWhenCurlCannotStartOrNothingListens) {
    RealNetwork net;
    net.ip_echo_url = "http://echo.invalid/ip";
    EXPECT_EQ(net.exit_address(testing::free_port()), std::nullopt);
    net.curl = "/nonexistent/curl";
    EXPECT_EQ(net.exit_address(testing::free_port()), std::nullopt);
}

TEST(SystemClock, ReadsTheCalendarClock) {
    clock::SystemClock clock;
    auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto now = clock.now();
    auto after = static_cast<std::uint64_t>(std::time(nullptr));
    // time() reads the kernel's coarse clock, which trails the fine one by up
    // to a tick: just past a second boundary it still shows the second before.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after + 1);
}

}  // namespace
}  // namespace vorlo
