#pragma once
// The user's own proxy as an exit: scheme://[user[:password]@]host:port for an
// HTTP or SOCKS5 proxy, and the server host record shared by every exit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/ip.hpp"
#include "base/result.hpp"
#include "exit/secret.hpp"

namespace vorlo {

// An exit's server: an IPv4 address, an IPv6 address or a lower-case host name.
class ProxyHost {
public:
    enum class Kind { Ipv4, Ipv6, Hostname };

    ProxyHost() = default;
    explicit ProxyHost(Ipv4Addr a) : v_(a) {}
    explicit ProxyHost(Ipv6Addr a) : v_(a) {}
    // The name is kept as given; callers lower-case it first.
    static ProxyHost hostname(std::string name) {
        ProxyHost h;
        h.v_ = std::move(name);
        return h;
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_ipv4() const { return kind() == Kind::Ipv4; }
    bool is_ipv6() const { return kind() == Kind::Ipv6; }
    bool is_hostname() const { return kind() == Kind::Hostname; }
    const Ipv4Addr& ipv4() const { return std::get<Ipv4Addr>(v_); }
    const Ipv6Addr& ipv6() const { return std::get<Ipv6Addr>(v_); }
    const std::string& name() const { return std::get<std::string>(v_); }

    // Dotted IPv4; compressed IPv6 without brackets; the name as held.
    std::string server() const;
    // 127.0.0.0/8, ::1 or the name "localhost".
    bool is_loopback() const;

    bool operator==(const ProxyHost&) const = default;

private:
    std::variant<Ipv4Addr, Ipv6Addr, std::string> v_;
};

enum class ProxyScheme { Socks5, Http };

struct UserProxy {
    ProxyScheme scheme = ProxyScheme::Socks5;
    ProxyHost host;
    std::uint16_t port = 0;
    std::optional<std::string> user;   // 1 to 255 bytes
    std::optional<Secret> password;    // at most 255 bytes; only with a user
};

namespace proxy {

// "socks5" or "http".
std::string_view scheme_name(ProxyScheme scheme);

// Validates a proxy address. `user` and `password` come from separate input
// fields and replace the address's own when given and not empty. With an
// engine port, an address on this machine's loopback at that port is refused.
// Codes: "PROXY_URL_INVALID", "PROXY_SCHEME_UNSUPPORTED", "PROXY_LOOPS_TO_VASTEL".
Result<UserProxy> parse_user_proxy(std::string_view address, std::optional<std::string_view> user = std::nullopt,
                                   std::optional<std::string_view> password = std::nullopt,
                                   std::optional<std::uint16_t> engine_port = std::nullopt);

bool hostname_valid(std::string_view text);

// "%XX" escapes decoded, "+" kept; the result must be UTF-8. "PROXY_URL_INVALID".
Result<std::string> percent_decode(std::string_view text);

}  // namespace proxy
}  // namespace vorlo
