#pragma once
// Socket set-up shared by the port helpers and the scripted servers.
#include <chrono>
#include <cstdint>

#include "os/socket.hpp"

namespace vorlo::testing::detail {

// 127.0.0.1 (or ::1) at port.
inline os::SocketAddress loopback(bool v6, std::uint16_t port) {
    return v6 ? os::SocketAddress::loopback_v6(port) : os::SocketAddress::loopback_v4(port);
}
// Receive and send time-outs on a socket.
void set_timeout(int fd, std::chrono::milliseconds t);

}  // namespace vorlo::testing::detail
