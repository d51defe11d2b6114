#include <gtest/gtest.h>

#include <future>

#include <sys/socket.h>
#include <unistd.h>

#include "os/socket.hpp"
#include "testing/peers.hpp"

using namespace vorlo;
using namespace std::chrono_literals;

// A handler that closes its connection and returns frees the number; a
// socket opened afterwards may get it, and stopping the server must leave
// that socket alone.
TEST(TcpServer, StopLeavesAReusedDescriptorAlone) {
    std::promise<int> closed;
    vorlo::testing::TcpServer server([&](int fd) {
        ::close(fd);
        closed.set_value(fd);
    });
    auto conn = os::connect_within(os::SocketAddress::loopback_v4(server.port()), os::Deadline::after(30s));
    ASSERT_TRUE(conn);
    const int freed = closed.get_future().get();

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    server.stop();
    const bool reused = pair[0] == freed || pair[1] == freed;
    EXPECT_EQ(::send(pair[0], "x", 1, MSG_NOSIGNAL), 1) << "reused: " << reused;
    char c = 0;
    EXPECT_EQ(::recv(pair[1], &c, 1, 0), 1) << "reused: " << reused;
    ::close(pair[0]);
    ::close(pair[1]);
}
