#pragma once
// IP address and host-name helpers shared by the exit parsers. Parsing is
// strict and does not depend on the platform's resolver or inet_pton quirks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlo {

struct Ipv4Addr {
    std::array<std::uint8_t, 4> octets{};
    bool operator==(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
    std::array<std::uint8_t, 16> bytes{};
    bool operator==(const Ipv6Addr&) const = default;
};

namespace ip {

// Four decimal numbers 0 to 255 joined by ".", no leading zeros ("0" itself is
// fine), nothing else: exactly the texts that print back unchanged.
std::optional<Ipv4Addr> parse_ipv4(std::string_view text);

// Standard IPv6 text: eight groups of 1 to 4 hex digits, one "::" standing for
// one or more zero groups, and optionally a strict dotted IPv4 address as the
// last 32 bits. No brackets, no zone id, no prefix length.
std::optional<Ipv6Addr> parse_ipv6(std::string_view text);

// Dotted decimal.
std::string format_ipv4(const Ipv4Addr& a);
// Compressed form: lower-case hex without leading zeros, the longest run of two
// or more zero groups (the first on a tie) written "::", and an IPv4-mapped
// address written "::ffff:" plus the dotted IPv4 address.
std::string format_ipv6(const Ipv6Addr& a);

// 1 to 253 bytes of labels joined by "."; each label 1 to 63 ASCII letters,
// digits or "-", not beginning or ending with "-". Empty labels fail.
bool hostname_valid(std::string_view text);

}  // namespace ip
}  // namespace vorlo
