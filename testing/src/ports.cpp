#include "testing/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "loopback.hpp"

namespace vorlo::testing {

using namespace std::chrono_literals;
using detail::loopback_socket;
using detail::set_timeout;

namespace {

bool bindable(uint16_t port, bool v6) {
    sockaddr_storage ss;
    socklen_t len;
    int fd = loopback_socket(v6, port, ss, len);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace

uint16_t free_port() {
    for (int attempt = 0; attempt < 50; attempt++) {
        sockaddr_storage ss;
        socklen_t len;
        int fd = loopback_socket(false, 0, ss, len);
        if (fd < 0) continue;
        uint16_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        close(fd);
        if (port >= 1024 && bindable(port, true) && bindable(port, false)) return port;
    }
    return 0;
}

int tcp_connect(uint16_t port, bool v6) {
    sockaddr_storage ss;
    socklen_t len;
    int fd = loopback_socket(v6, port, ss, len);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool port_accepts(uint16_t port, bool v6) {
    int fd = tcp_connect(port, v6);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool wait_port(uint16_t port, bool v6, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (port_accepts(port, v6)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string recv_all(int fd, std::chrono::milliseconds timeout) {
    set_timeout(fd, timeout);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string recv_head(int fd, std::chrono::milliseconds timeout) {
    set_timeout(fd, timeout);
    std::string out;
    char c;
    while (out.size() < 65536) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.push_back(c);
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return out;
}

}  // namespace vorlo::testing
