#include "engine/probe.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "base/base64.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "os/io.hpp"
#include "os/socket.hpp"

#ifndef VORLO_CLAUDE_API_HOST
#define VORLO_CLAUDE_API_HOST "api.anthropic.com"
#endif

namespace vorlo {

void TcpStream::set_timeouts(std::chrono::milliseconds timeout) {
    timeout_ = std::max(timeout, std::chrono::milliseconds(1));
}

os::Deadline TcpStream::next_deadline() const {
    return timeout_ ? os::Deadline::after(*timeout_) : os::Deadline::never();
}

bool TcpStream::write_all(std::string_view bytes) {
    return is_open() && os::write_all(fd_.get(), bytes, next_deadline()).ok();
}

long TcpStream::read_some(char* buf, std::size_t n) {
    if (!is_open()) return -1;
    auto r = os::read_some(fd_.get(), buf, n, next_deadline());
    return r ? static_cast<long>(*r) : -1;
}

namespace probe {
namespace {

// One TCP connection attempt bounded by the time-out.
TcpStream connect_one(const os::SocketAddress& a, std::chrono::milliseconds timeout) {
    auto conn = os::connect_within(a, os::Deadline::after(timeout));
    return conn ? TcpStream(std::move(*conn)) : TcpStream();
}

std::vector<os::SocketAddress> proxy_addresses(const ProxyHost& host, std::uint16_t port) {
    switch (host.kind()) {
        case ProxyHost::Kind::Ipv4:
            return {os::SocketAddress::ipv4(host.ipv4().octets, port)};
        case ProxyHost::Kind::Ipv6:
            return {os::SocketAddress::ipv6(host.ipv6().bytes, port)};
        case ProxyHost::Kind::Hostname:
            break;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.name().c_str(), service.c_str(), &hints, &res) != 0) return {};
    std::vector<os::SocketAddress> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next)
        if (auto a = os::SocketAddress::from(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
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
    for (const os::SocketAddress& a : proxy_addresses(proxy.host, proxy.port)) {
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
    TcpStream conn = connect_one(
        over_ipv6 ? os::SocketAddress::loopback_v6(local_port) : os::SocketAddress::loopback_v4(local_port), timeout);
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
