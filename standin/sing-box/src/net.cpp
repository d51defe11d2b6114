/*
 * Provides the blocking TCP operations behind the proxy: connecting, listening, exact reads and
 * writes, reading an HTTP head, and copying between two sockets. Descriptors are plain integers
 * here; connect_to and listen_on hand ownership to the caller, and the other functions never close
 * what they are given. Handshake code sets a timeout first, then reads and writes in exact
 * amounts, and finally calls relay, which removes the timeout and runs until the connection is
 * over.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "os/io.hpp"
#include "os/socket.hpp"

namespace standin {

int connect_to(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
        why = std::string("resolve ") + host + ": " + gai_strerror(gai);
        return -1;
    }
    vorlo::os::Fd fd;
    // Stays in place if no resolved address can be used. Otherwise each failed attempt overwrites
    // it, so the caller sees the last error.
    why = "no address for " + host;
    for (addrinfo* ai = res; ai && !fd; ai = ai->ai_next) {
        auto address = vorlo::os::SocketAddress::from(ai->ai_addr, ai->ai_addrlen);
        if (!address) continue;
        auto conn = vorlo::os::connect_within(*address, vorlo::os::Deadline::after(timeout));
        if (conn)
            fd = std::move(*conn);
        else
            why = std::string("dial ") + host + ":" + service + ": " + std::strerror(conn.error().err);
    }
    freeaddrinfo(res);
    if (fd) {
        int one = 1;
        // Turns off the delay TCP applies to small writes, which would slow interactive traffic
        // through the tunnel.
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd.release();
}

// Accepts numeric addresses only and never resolves names. Returns a listening descriptor owned by
// the caller, or -1 with why set.
int listen_on(const std::string& address, uint16_t port, std::string& why) {
    std::array<std::uint8_t, 4> v4{};
    std::array<std::uint8_t, 16> v6{};
    std::optional<vorlo::os::SocketAddress> at;
    bool is_v6 = false;
    if (inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
        at = vorlo::os::SocketAddress::ipv4(v4, port);
    } else if (inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) {
        at = vorlo::os::SocketAddress::ipv6(v6, port);
        is_v6 = true;
    } else {
        why = "listen address is not an IP address: " + address;
        return -1;
    }
    auto listener = vorlo::os::listen_on(*at, {.backlog = 128, .reuse_address = true, .v6_only = true});
    if (!listener) {
        if (listener.error().code == "socket") {
            why = std::string("socket: ") + std::strerror(listener.error().err);
        } else {
            why = "listen tcp " + (is_v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + ": " +
                  std::strerror(listener.error().err);
        }
        return -1;
    }
    return listener->release();
}

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A zero timeout
// means waiting without limit, which relay relies on.
void set_io_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const void* data, size_t n) {
    return vorlo::os::write_all(fd, std::string_view(static_cast<const char*>(data), n)).ok();
}

bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

bool read_exact(int fd, void* data, size_t n) {
    auto got = vorlo::os::read_exact(fd, data, n);
    // A short count, as when the peer closes midway, is a failure just like a read error.
    return got && *got == n;
}

// Reads byte by byte on purpose: whatever follows the blank line is body or tunnel data and must
// stay in the socket. Gives up with nullopt when the limit is reached without a blank line.
std::optional<std::string> read_head(int fd, size_t limit) {
    std::string head;
    char c;
    while (head.size() < limit) {
        if (!read_exact(fd, &c, 1)) return std::nullopt;
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
        if (head.size() >= 2 && head.compare(head.size() - 2, 2, "\n\n") == 0) return head;
    }
    return std::nullopt;
}

// Runs on the calling thread until the connection ends and leaves both descriptors open for the
// caller to close.
void relay(int a, int b) {
    set_io_timeout(a, std::chrono::milliseconds(0));
    set_io_timeout(b, std::chrono::milliseconds(0));
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open_in[2] = {true, true};  // whether fds[i] may still deliver bytes
    char buf[32768];
    while (open_in[0] || open_in[1]) {
        // A finished side asks for no events, yet poll still reports errors and hangups on it,
        // which the next loop depends on.
        for (int i = 0; i < 2; i++) fds[i].events = open_in[i] ? POLLIN : 0;
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; i++) {
            // A side that has finished sending and then fails or hangs up can
            // take no more bytes either; without this the poll would keep
            // waking on it while the other side is idle.
            if (!open_in[i] && (fds[i].revents & (POLLHUP | POLLERR))) return;
        }
        for (int i = 0; i < 2; i++) {
            // A hangup or error also leads to a read, because unread bytes may remain and recv
            // tells a clean end from a reset.
            if (!open_in[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = fds[i].fd, to = fds[1 - i].fd;
            ssize_t r = recv(from, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;  // reset: end both directions
            if (r == 0) {
                open_in[i] = false;
                // Passes the end of one direction on while the other keeps flowing, so a client
                // that finishes sending early still gets its answer.
                shutdown(to, SHUT_WR);
                continue;
            }
            if (!write_all(to, buf, static_cast<size_t>(r))) return;
        }
    }
}

}  // namespace standin
