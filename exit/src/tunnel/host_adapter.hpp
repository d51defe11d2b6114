#pragma once
// The few ways the link parsers build and inspect a ProxyHost.
#include <optional>
#include <string>
#include <string_view>

#include "exit/proxy.hpp"

namespace vorlo::tunnel::detail {

std::optional<ProxyHost> ipv4_host(std::string_view text);  // strict dotted form
std::optional<ProxyHost> ipv6_host(std::string_view text);  // standard text, no brackets
ProxyHost name_host(std::string lower_name);
bool is_name(const ProxyHost& host);
bool is_loopback(const ProxyHost& host);

}  // namespace vorlo::tunnel::detail
