#include "os/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "base/fail.hpp"
#include "wait_ready.hpp"

namespace vorlo::os {

SocketAddress SocketAddress::ipv4(const std::array<std::uint8_t, 4>& octets, std::uint16_t port) {
    SocketAddress a;
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, octets.data(), octets.size());
    a.length = sizeof(sockaddr_in);
    return a;
}

SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
    SocketAddress a;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    a.length = sizeof(sockaddr_in6);
    return a;
}

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) { return ipv4({127, 0, 0, 1}, port); }

SocketAddress SocketAddress::loopback_v6(std::uint16_t port) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = 1;
    return ipv6(bytes, port);
}

Result<SocketAddress, Fail> SocketAddress::unix_path(std::string_view path) {
    SocketAddress a;
    auto* sun = reinterpret_cast<sockaddr_un*>(&a.storage);
    if (path.empty() || path.find('\0') != std::string_view::npos) return unexpected(fail_error_only("unix address", EINVAL));
    if (path.size() >= sizeof sun->sun_path) return unexpected(fail_error_only("unix address", ENAMETOOLONG));
    sun->sun_family = AF_UNIX;
    std::memcpy(sun->sun_path, path.data(), path.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
#if defined(__APPLE__)
    sun->sun_len = static_cast<std::uint8_t>(a.length);
#endif
    return a;
}

Result<SocketAddress, Fail> SocketAddress::from(const sockaddr* address, socklen_t length) {
    if (!address || length < static_cast<socklen_t>(sizeof(sa_family_t)) || length > sizeof(sockaddr_storage))
        return unexpected(fail_error_only("socket address", EINVAL));
    int family = address->sa_family;
    if (family != AF_INET && family != AF_INET6 && family != AF_UNIX)
        return unexpected(fail_error_only("socket address", EAFNOSUPPORT));
    SocketAddress a;
    std::memcpy(&a.storage, address, length);
    a.length = length;
    return a;
}

std::uint16_t SocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

Result<Fd, Fail> open_socket(int family, int type) {
#if defined(SOCK_CLOEXEC)
    Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(last_error("socket"));
#else
    Fd fd(::socket(family, type, 0));
    if (!fd) return unexpected(last_error("socket"));
    if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return unexpected(last_error("fcntl"));
#endif
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return fd;
}

Result<Fd, Fail> connect_within(const SocketAddress& address, Deadline deadline) {
    auto sock = VORLO_TRY(open_socket(address.family()));
    VORLO_TRY(set_nonblocking(sock.get()));
    using namespace std::chrono_literals;
    for (;;) {
        if (::connect(sock.get(), address.get(), address.length) == 0) break;
        int e = errno;
        if (e == EAGAIN && address.family() == AF_UNIX) {
            // A Unix listener with a full queue refuses at once rather than
            // letting the connect wait: try again until the deadline.
            if (deadline.passed()) return unexpected(timed_out("connect"));
            int left = deadline.poll_timeout();
            std::this_thread::sleep_for(left < 0 ? 5ms : std::min<std::chrono::milliseconds>(5ms, std::chrono::milliseconds(left)));
            continue;
        }
        if (e != EINPROGRESS && e != EINTR) return unexpected(fail_error_only("connect", e));
        VORLO_TRY(detail::wait_ready(sock.get(), POLLOUT, deadline, "connect"));
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
            return unexpected(last_error("getsockopt"));
        if (so_error != 0) return unexpected(fail_error_only("connect", so_error));
        break;
    }
    VORLO_TRY(set_nonblocking(sock.get(), false));
    return sock;
}

Result<Fd, Fail> listen_on(const SocketAddress& address, ListenOptions options) {
    auto sock = VORLO_TRY(open_socket(address.family()));
    int on = 1;
    if (options.reuse_address && ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return unexpected(last_error("setsockopt"));
    if (address.family() == AF_INET6) {
        int v6_only = options.v6_only ? 1 : 0;
        if (::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0)
            return unexpected(last_error("setsockopt"));
    }
    if (::bind(sock.get(), address.get(), address.length) != 0) return unexpected(last_error("bind"));
    if (::listen(sock.get(), options.backlog) != 0) return unexpected(last_error("listen"));
    return sock;
}

Result<Fd, Fail> accept_connection(int listener) {
    for (;;) {
#if defined(__linux__)
        Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#else
        Fd fd(::accept(listener, nullptr, nullptr));
        if (fd && ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return unexpected(last_error("fcntl"));
        // BSD hands a non-blocking listener's flag on to the connection.
        if (fd) {
            VORLO_TRY(set_nonblocking(fd.get(), false));
        }
#endif
        if (fd) {
#if !defined(MSG_NOSIGNAL) && defined(SO_NOSIGPIPE)
            int on = 1;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
            return fd;
        }
        if (errno != EINTR) return unexpected(last_error("accept"));
    }
}

Result<SocketAddress, Fail> local_address(int fd) {
    SocketAddress a;
    a.length = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0)
        return unexpected(last_error("getsockname"));
    return a;
}

}  // namespace vorlo::os
