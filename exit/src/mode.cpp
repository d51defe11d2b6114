/*
 * Converts between a mode and its text form. Fixed modes go through one table in both directions,
 * while a direct mode is written as "direct:" plus an interface name, which parse checks before
 * building the mode.
 */
#include "exit/mode.hpp"

#include <array>
#include <utility>

namespace vorlo {

namespace {
// Names are compared whole, so "hy2" cannot shadow "hy2-direct". Kind::Direct is absent because
// its text depends on the interface.
constexpr std::array<std::pair<std::string_view, Mode::Kind>, 6> kNames{{
    {"system", Mode::Kind::System},
    {"hy2-direct", Mode::Kind::Hy2Direct},
    {"hy2", Mode::Kind::Hy2},
    {"tcp-direct", Mode::Kind::TcpDirect},
    {"tcp", Mode::Kind::Tcp},
    {"proxy", Mode::Kind::Proxy},
}};
constexpr std::string_view kDirectPrefix = "direct:";
}  // namespace

// Stores the name unchecked; parse runs physical_nic_valid before calling this.
Mode Mode::direct(std::string interface_name) {
    Mode m(Kind::Direct);
    m.nic_ = std::move(interface_name);
    return m;
}

std::optional<Mode> Mode::parse(std::string_view text) {
    for (const auto& [name, kind] : kNames)
        if (text == name) return Mode(kind);
    if (text.substr(0, kDirectPrefix.size()) == kDirectPrefix) {
        std::string_view nic = text.substr(kDirectPrefix.size());
        if (mode::physical_nic_valid(nic)) return direct(std::string(nic));
    }
    return std::nullopt;
}

std::string Mode::as_string() const {
    if (kind_ == Kind::Direct) return std::string(kDirectPrefix) + nic_;
    for (const auto& [name, kind] : kNames)
        if (kind == kind_) return std::string(name);
    return {};
}

std::ostream& operator<<(std::ostream& os, const Mode& m) { return os << m.as_string(); }

namespace mode {
bool is_hy2(const Mode& m) { return m.kind() == Mode::Kind::Hy2Direct || m.kind() == Mode::Kind::Hy2; }

// Accepts a known prefix and one to four digits, such as "en0" or "pdp_ip1"; "en" and "en12345"
// are refused. None of the prefixes begins another, so the first match can decide.
bool physical_nic_valid(std::string_view name) {
    for (std::string_view prefix : {"en", "bridge", "pdp_ip"}) {
        if (name.substr(0, prefix.size()) != prefix) continue;
        std::string_view digits = name.substr(prefix.size());
        if (digits.empty() || digits.size() > 4) return false;
        for (char c : digits)
            if (c < '0' || c > '9') return false;
        return true;
    }
    return false;
}
}  // namespace mode

}  // namespace vorlo
