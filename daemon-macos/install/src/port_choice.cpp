// The engine port: the one asked for when it is free, else the next free
// candidate, never one the anchor blocks for the group on loopback.
#include <string>

#include "base/text.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/install/operations.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::install {

namespace {

constexpr int kCandidates = 60;
constexpr std::uint16_t kRangeLow = 47000;
constexpr std::uint16_t kRangeSize = 900;

std::optional<std::uint16_t> port_of(std::string_view s) {
    auto v = text::parse_unsigned(text::trim_ascii(s), 65535);
    if (!v || !text::all_ascii_digits(text::trim_ascii(s))) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

// "A:B" ranges and single ports separated by commas; an item that is no
// port is skipped.
bool in_list(std::string_view list, std::uint16_t port) {
    for (std::string_view item : text::split(list, ',')) {
        const auto colon = item.find(':');
        const auto lo = port_of(item.substr(0, colon));
        const auto hi = colon == std::string_view::npos ? lo : port_of(item.substr(colon + 1));
        if (lo && hi && *lo <= port && port <= *hi) return true;
    }
    return false;
}

std::uint16_t next_candidate(std::uint16_t c) {
    if (c >= kRangeLow && c < kRangeLow + kRangeSize)
        return static_cast<std::uint16_t>(kRangeLow + (c - kRangeLow + 1) % kRangeSize);
    return c == 65535 ? c : static_cast<std::uint16_t>(c + 1);
}

}  // namespace

bool port_blocked(std::uint16_t port) {
    return in_list(pf::kLocalProxyPorts, port) || in_list(pf::kLocalDnsPorts, port);
}

Result<std::uint16_t, Fail> choose_port(Sys& sys, std::uint16_t asked, std::vector<std::string>& warnings) {
    const std::string asked_text = std::to_string(asked);
    if (asked < 1024 || port_blocked(asked)) return unexpected(Fail("PORT_INVALID", asked_text));
    std::uint16_t c = asked;
    for (int i = 0; i < kCandidates; ++i, c = next_candidate(c)) {
        if (port_blocked(c) || !sys.port_free(c)) continue;
        if (c != asked) {
            warnings.emplace_back("FORWARDER_PORT_MOVED");
            sys.step("port " + asked_text + " is held by another program: Brenmoor uses 127.0.0.1:" +
                     std::to_string(c));
        }
        return c;
    }
    return unexpected(Fail("FORWARDER_PORT_UNAVAILABLE", asked_text));
}

}  // namespace vorlo::install
