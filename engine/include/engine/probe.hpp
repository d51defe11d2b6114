#pragma once
// Network probes: whether the user's own proxy grants a tunnel directly, and
// whether the running engine grants one through its loopback port. They never
// fail with an error: every failure reads as Unreachable, AuthRejected or none.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "exit/proxy.hpp"
#include "os/deadline.hpp"
#include "os/fd.hpp"

namespace vorlo {

enum class ProbeOutcome { Reachable, Unreachable, AuthRejected };

// A connected TCP socket, closed on destruction, whose every read and write
// gives up after the time-out set last (none: they wait for ever).
class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(os::Fd fd) : fd_(std::move(fd)) {}
    explicit TcpStream(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }
    bool is_open() const { return fd_.valid(); }
    int release() { return fd_.release(); }
    void close() { fd_.reset(); }

    // The time-out of each later operation (at least a millisecond).
    void set_timeouts(std::chrono::milliseconds timeout);
    bool write_all(std::string_view bytes);
    // Up to n bytes; 0 at end of stream, -1 on error or time-out.
    long read_some(char* buf, std::size_t n);

private:
    os::Deadline next_deadline() const;

    os::Fd fd_;
    std::optional<std::chrono::milliseconds> timeout_;
};

namespace probe {

// The host the daemon probes exits with (port 443); a build setting.
std::string_view claude_api_host();

// The status code of an HTTP response head read byte by byte (at most 8,192
// bytes, up to the blank line or the end of the stream); none when the first
// line is not "HTTP/… <code>" or a read fails.
std::optional<std::uint16_t> read_http_status(TcpStream& conn);

// Exactly n bytes, or none when fewer arrive.
std::optional<std::string> read_exact_or(TcpStream& conn, std::size_t n);

// Asks the proxy itself for a tunnel to target:port (HTTP CONNECT with Basic
// auth, or SOCKS5 with user/password and the domain address type).
ProbeOutcome probe_proxy_direct(const UserProxy& proxy, std::string_view target_host, std::uint16_t target_port,
                                std::chrono::milliseconds timeout);

// A CONNECT through the engine on 127.0.0.1 (or ::1) at local_port; the open
// connection once the engine answered exactly 200.
std::optional<TcpStream> connect_through_local(std::uint16_t local_port, bool over_ipv6, std::string_view target_host,
                                               std::uint16_t target_port, std::chrono::milliseconds timeout);

bool probe_through_local(std::uint16_t local_port, bool over_ipv6, std::string_view target_host,
                         std::uint16_t target_port, std::chrono::milliseconds timeout);

}  // namespace probe
}  // namespace vorlo
