#pragma once
// Socket set-up shared by the port helpers and the scripted servers.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

namespace vorlo::testing::detail {

// A stream socket (close-on-exec) and the loopback address at port in ss.
int loopback_socket(bool v6, uint16_t port, sockaddr_storage& ss, socklen_t& len);
// Receive and send time-outs on a socket.
void set_timeout(int fd, std::chrono::milliseconds t);

}  // namespace vorlo::testing::detail
