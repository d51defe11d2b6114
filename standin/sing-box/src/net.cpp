#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace standin {

namespace {

bool connect_with_timeout(int fd, const sockaddr* sa, socklen_t len, std::chrono::milliseconds timeout) {
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, sa, len);
    if (rc != 0 && errno != EINPROGRESS) return false;
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = poll(&p, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            errno = n == 0 ? ETIMEDOUT : errno;
            return false;
        }
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) {
            errno = err;
            return false;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return true;
}

}  // namespace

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
    int fd = -1;
    why = "no address for " + host;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect_with_timeout(fd, ai->ai_addr, ai->ai_addrlen, timeout)) break;
        why = std::string("dial ") + host + ":" + service + ": " + std::strerror(errno);
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

int listen_on(const std::string& address, uint16_t port, std::string& why) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        why = "listen address is not an IP address: " + address;
        return -1;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 128) != 0) {
        why = "listen tcp " + (ss.ss_family == AF_INET6 ? "[" + address + "]" : address) + ":" +
              std::to_string(port) + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void set_io_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

bool read_exact(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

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

void relay(int a, int b) {
    set_io_timeout(a, std::chrono::milliseconds(0));
    set_io_timeout(b, std::chrono::milliseconds(0));
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open_in[2] = {true, true};  // whether fds[i] may still deliver bytes
    char buf[32768];
    while (open_in[0] || open_in[1]) {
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
            if (!open_in[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = fds[i].fd, to = fds[1 - i].fd;
            ssize_t r = recv(from, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;  // reset: end both directions
            if (r == 0) {
                open_in[i] = false;
                shutdown(to, SHUT_WR);
                continue;
            }
            if (!write_all(to, buf, static_cast<size_t>(r))) return;
        }
    }
}

}  // namespace standin
