#pragma once
// Socket addresses (IPv4, IPv6, Unix), and stream sockets that are opened,
// connected, bound and accepted close-on-exec.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "os/deadline.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"

namespace vorlo::os {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static SocketAddress ipv4(const std::array<std::uint8_t, 4>& octets, std::uint16_t port);
    static SocketAddress ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
    static SocketAddress loopback_v4(std::uint16_t port);  // 127.0.0.1
    static SocketAddress loopback_v6(std::uint16_t port);  // ::1
    // A path socket; ENAMETOOLONG when the path does not fit sun_path, EINVAL
    // when it is empty or holds a NUL byte.
    static Result<SocketAddress, Fail> unix_path(std::string_view path);
    // A copy of an address the system returned (getaddrinfo, accept, …);
    // EAFNOSUPPORT for families other than the three above.
    static Result<SocketAddress, Fail> from(const sockaddr* address, socklen_t length);

    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // The port of an IPv4 or IPv6 address, 0 otherwise.
    std::uint16_t port() const;
};

// socket(2), close-on-exec (and, where the system has no MSG_NOSIGNAL,
// with SO_NOSIGPIPE).
Result<Fd, Fail> open_socket(int family, int type = SOCK_STREAM);

// A stream connection to the address, established before the deadline: the
// connected socket in blocking mode. A refusal fails with its errno at once; a
// peer that does not answer in time fails with ETIMEDOUT. A Unix listener
// whose queue is full is tried again until the deadline.
Result<Fd, Fail> connect_within(const SocketAddress& address, Deadline deadline);

struct ListenOptions {
    int backlog = 128;
    bool reuse_address = false;  // SO_REUSEADDR
    bool v6_only = true;         // IPV6_V6ONLY for IPv6 addresses
};

// A listening stream socket bound to the address (port 0: any free port).
Result<Fd, Fail> listen_on(const SocketAddress& address, ListenOptions options = {});

// The next connection on a listener: close-on-exec and blocking, on every
// system. A non-blocking listener with nothing waiting fails with EAGAIN.
Result<Fd, Fail> accept_connection(int listener);

// getsockname(2): the address a socket is bound to.
Result<SocketAddress, Fail> local_address(int fd);

}  // namespace vorlo::os
