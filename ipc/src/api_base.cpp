#include "ipc/api_base.hpp"

#include "base/text.hpp"

namespace vorlo::api_base {

namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::size_t kLabelMax = 63;
constexpr std::size_t kNameMax = 253;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A DNS label: letters, digits and "-", never first or last.
bool label_ok(std::string_view label) {
    if (label.empty() || label.size() > kLabelMax || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_alpha(c) && !text::is_ascii_digit(c) && c != '-') return false;
    return true;
}

bool octet_ok(std::string_view piece) {
    auto v = text::all_ascii_digits(piece) && piece.size() <= 3 ? text::parse_unsigned(piece, 255) : std::nullopt;
    return v.has_value();
}

// A name, or a dotted IPv4 address when every label is a number (a name of
// numbers only would be read as an address by every resolver).
bool name_ok(std::string_view host) {
    if (host.empty() || host.size() > kNameMax) return false;
    const auto labels = text::split(host, '.');
    bool numeric = true;
    for (std::string_view l : labels) {
        if (!label_ok(l)) return false;
        numeric = numeric && text::all_ascii_digits(l);
    }
    if (!numeric) return true;
    if (labels.size() != 4) return false;
    for (std::string_view l : labels)
        if (!octet_ok(l)) return false;
    return true;
}

// "[" hex digits, ":" and "." "]", with at least two colons.
bool ipv6_ok(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    std::size_t colons = 0;
    for (char c : host.substr(1, host.size() - 2)) {
        if (c == ':') ++colons;
        else if (!is_hex(c) && c != '.') return false;
    }
    return colons >= 2;
}

bool port_ok(std::string_view port) {
    if (port.empty() || port.size() > 5 || !text::all_ascii_digits(port)) return false;
    auto v = text::parse_unsigned(port, 65535);
    return v && *v >= 1;
}

// Host and optional port.
bool authority_ok(std::string_view authority) {
    std::string_view host = authority;
    const std::size_t close = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        if (!port_ok(authority.substr(colon + 1))) return false;
        host = authority.substr(0, colon);
    }
    return host.starts_with('[') ? ipv6_ok(host) : name_ok(host);
}

// RFC 3986's path characters without "@", and "/".
bool path_ok(std::string_view path) {
    constexpr std::string_view kOther = "-._~!$&'()*+,;=:/";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size()) return false;
            if (!is_hex(path[i + 1]) || !is_hex(path[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!is_alpha(c) && !text::is_ascii_digit(c) && kOther.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

Result<void> check(std::string_view base) {
    if (base.empty() || base.size() > kMaxLength || !base.starts_with(kScheme)) return err("API_BASE_INVALID");
    // Printable ASCII first: whatever else is wrong, no control, invisible
    // or look-alike character gets as far as the host and path rules.
    for (char c : base)
        if (c < 0x21 || c > 0x7e) return err("API_BASE_INVALID");
    const std::string_view rest = base.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!authority_ok(authority) || !path_ok(path)) return err("API_BASE_INVALID");
    return {};
}

Result<void> check_typed(std::string_view typed) {
    const std::string_view base = text::trim_ascii(typed);
    if (base.empty()) return {};
    return check(base);
}

}  // namespace vorlo::api_base
