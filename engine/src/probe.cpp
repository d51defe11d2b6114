#include "engine/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/base64.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"

#ifndef VORLO_CLAUDE_API_HOST
#define VORLO_CLAUDE_API_HOST "api.anthropic.com"
#endif

namespace vorlo {

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void TcpStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TcpStream::set_timeouts(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return;
    auto ms = timeout.count() > 0 ? timeout.count() : 1;
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool TcpStream::write_all(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

long TcpStream::read_some(char* buf, std::size_t n) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : static_cast<long>(r);
    }
}

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;

struct Address {
    sockaddr_storage ss{};
    socklen_t len = 0;
};

Address v4_address(const std::array<std::uint8_t, 4>& octets, std::uint16_t port) {
    Address a;
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, octets.data(), 4);
    a.len = sizeof *s;
    return a;
}

Address v6_address(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
    Address a;
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, bytes.data(), 16);
    a.len = sizeof *s;
    return a;
}

// One TCP connection attempt bounded by the time-out.
TcpStream connect_one(const Address& a, std::chrono::milliseconds timeout) {
    int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return TcpStream();
    TcpStream s(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0) {
        if (errno != EINPROGRESS) return TcpStream();
        auto deadline = Clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return TcpStream();
            pollfd p{fd, POLLOUT, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return TcpStream();
            break;
        }
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return TcpStream();
    }
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return s;
}

std::vector<Address> proxy_addresses(const ProxyHost& host, std::uint16_t port) {
    switch (host.kind()) {
        case ProxyHost::Kind::Ipv4:
            return {v4_address(host.ipv4().octets, port)};
        case ProxyHost::Kind::Ipv6:
            return {v6_address(host.ipv6().bytes, port)};
        case ProxyHost::Kind::Hostname:
            break;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.name().c_str(), service.c_str(), &hints, &res) != 0) return {};
    std::vector<Address> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.ss, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
}

// A decimal 0..65535 with an optional leading "+".
std::optional<std::uint16_t> parse_u16(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

ProbeOutcome probe_http(TcpStream& conn, const UserProxy& proxy, const std::string& target) {
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (proxy.user) {
        std::string creds = *proxy.user + ":" + (proxy.password ? proxy.password->expose() : std::string());
        req += "Proxy-Authorization: Basic " + base64::encode(creds) + "\r\n";
        wipe_string(creds);
    }
    req += "\r\n";
    bool written = conn.write_all(req);
    wipe_string(req);
    if (!written) return ProbeOutcome::Unreachable;
    auto status = read_http_status(conn);
    if (status == 200) return ProbeOutcome::Reachable;
    // 407 is the proxy's refusal of credentials; some proxies (tinyproxy)
    // answer a wrong password with 401 instead, which is the same refusal.
    if (status == 407 || status == 401) return ProbeOutcome::AuthRejected;
    return ProbeOutcome::Unreachable;
}

ProbeOutcome probe_socks5(TcpStream& conn, const UserProxy& proxy, std::string_view host, std::uint16_t port) {
    bool with_user = proxy.user.has_value();
    if (!conn.write_all(with_user ? std::string_view("\x05\x02\x00\x02", 4) : std::string_view("\x05\x01\x00", 3)))
        return ProbeOutcome::Unreachable;
    auto reply = read_exact_or(conn, 2);
    if (!reply || (*reply)[0] != 0x05) return ProbeOutcome::Unreachable;
    char method = (*reply)[1];
    if (method == 0x02 && with_user) {
        const std::string& user = *proxy.user;
        std::string pass = proxy.password ? proxy.password->expose() : std::string();
        if (user.size() > 255 || pass.size() > 255) {
            wipe_string(pass);
            return ProbeOutcome::AuthRejected;
        }
        std::string auth;
        auth.push_back(0x01);
        auth.push_back(static_cast<char>(user.size()));
        auth += user;
        auth.push_back(static_cast<char>(pass.size()));
        auth += pass;
        bool written = conn.write_all(auth);
        wipe_string(auth);
        wipe_string(pass);
        if (!written) return ProbeOutcome::Unreachable;
        auto status = read_exact_or(conn, 2);
        if (!status || (*status)[1] != 0x00) return ProbeOutcome::AuthRejected;
    } else if (method != 0x00) {
        return ProbeOutcome::AuthRejected;
    }
    if (host.size() > 255) return ProbeOutcome::Unreachable;
    std::string req("\x05\x01\x00\x03", 4);
    req.push_back(static_cast<char>(host.size()));
    req += host;
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xFF));
    if (!conn.write_all(req)) return ProbeOutcome::Unreachable;
    auto head = read_exact_or(conn, 4);
    if (!head || (*head)[0] != 0x05 || (*head)[1] != 0x00) return ProbeOutcome::Unreachable;
    return ProbeOutcome::Reachable;
}

}  // namespace

std::string_view claude_api_host() { return VORLO_CLAUDE_API_HOST; }

std::optional<std::uint16_t> read_http_status(TcpStream& conn) {
    std::string head;
    while (head.size() < 8192) {
        char c;
        long n = conn.read_some(&c, 1);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        head.push_back(c);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    std::string decoded = text::utf8_lossy(head);
    std::string_view line(decoded);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Pieces between runs of white space (the Unicode White_Space set).
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < line.size()) {
        i = text::skip_white_space(line, i);
        size_t start = i;
        while (i < line.size() && text::white_space_len(line, i) == 0) i++;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    if (pieces.empty() || pieces[0].size() < 5 || pieces[0].substr(0, 5) != "HTTP/") return std::nullopt;
    if (pieces.size() < 2) return std::nullopt;
    return parse_u16(pieces[1]);
}

std::optional<std::string> read_exact_or(TcpStream& conn, std::size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        long r = conn.read_some(out.data() + got, n - got);
        if (r <= 0) return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return out;
}

ProbeOutcome probe_proxy_direct(const UserProxy& proxy, std::string_view target_host, std::uint16_t target_port,
                                std::chrono::milliseconds timeout) {
    TcpStream conn;
    for (const Address& a : proxy_addresses(proxy.host, proxy.port)) {
        conn = connect_one(a, timeout);
        if (conn.is_open()) break;
    }
    if (!conn.is_open()) return ProbeOutcome::Unreachable;
    conn.set_timeouts(timeout);
    if (proxy.scheme == ProxyScheme::Http) {
        return probe_http(conn, proxy, std::string(target_host) + ":" + std::to_string(target_port));
    }
    return probe_socks5(conn, proxy, target_host, target_port);
}

std::optional<TcpStream> connect_through_local(std::uint16_t local_port, bool over_ipv6, std::string_view target_host,
                                               std::uint16_t target_port, std::chrono::milliseconds timeout) {
    Address a = over_ipv6 ? v6_address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, local_port)
                          : v4_address({127, 0, 0, 1}, local_port);
    TcpStream conn = connect_one(a, timeout);
    if (!conn.is_open()) return std::nullopt;
    conn.set_timeouts(timeout);
    std::string authority(target_host);
    if (authority.find(':') != std::string::npos) authority = "[" + authority + "]";
    authority += ":" + std::to_string(target_port);
    if (!conn.write_all("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) return std::nullopt;
    if (read_http_status(conn) != 200) return std::nullopt;
    return conn;
}

bool probe_through_local(std::uint16_t local_port, bool over_ipv6, std::string_view target_host,
                         std::uint16_t target_port, std::chrono::milliseconds timeout) {
    return connect_through_local(local_port, over_ipv6, target_host, target_port, timeout).has_value();
}

}  // namespace probe
}  // namespace vorlo
