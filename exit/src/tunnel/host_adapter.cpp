/*
 * Wraps the address parsers and ProxyHost in small functions for the link parsers. Failed address
 * parsing gives nullopt, so callers can try one form after another.
 */
#include "tunnel/host_adapter.hpp"

#include "base/ip.hpp"

namespace vorlo::tunnel::detail {

std::optional<ProxyHost> ipv4_host(std::string_view text) {
    if (auto a = ip::parse_ipv4(text)) return ProxyHost(*a);
    return std::nullopt;
}

std::optional<ProxyHost> ipv6_host(std::string_view text) {
    if (auto a = ip::parse_ipv6(text)) return ProxyHost(*a);
    return std::nullopt;
}

// Does not validate or lowercase; parse_host has done both before it calls this.
ProxyHost name_host(std::string lower_name) { return ProxyHost::hostname(std::move(lower_name)); }

bool is_name(const ProxyHost& host) { return host.is_hostname(); }

bool is_loopback(const ProxyHost& host) { return host.is_loopback(); }

}  // namespace vorlo::tunnel::detail
