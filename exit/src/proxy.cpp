/*
 * Parses a proxy address given by the user, with optional separate credentials, into scheme, host,
 * port, user and password. The text is checked as a whole, then cut into scheme, user info, host
 * and port, and credentials are decoded and merged last. Later cuts rely on earlier checks, so the
 * order matters. Most failures share one code; an unsupported scheme and a proxy that points back
 * at the engine have their own.
 */
#include "exit/proxy.hpp"

#include "base/percent.hpp"
#include "base/text.hpp"

namespace vorlo {

namespace {

constexpr const char* kProxyUrlInvalid = "PROXY_URL_INVALID";
constexpr size_t kMaxAddress = 2048;
// Counted in bytes after percent decoding.
constexpr size_t kMaxCredential = 255;

// Below U+0021, U+007F to U+009F, or Unicode White_Space.
bool has_forbidden_char(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x21 || c == 0x7f) return true;
        // In UTF-8, U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F, so the pair is
        // tested together.
        if (c == 0xc2 && i + 1 < s.size()) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            if (c1 >= 0x80 && c1 <= 0x9f) return true;
        }
        if (text::white_space_len(s, i) > 0) return true;
    }
    return false;
}

std::optional<std::uint16_t> parse_port_digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so a long run of digits stops early instead of overflowing.
        // Leading zeros are accepted.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string ProxyHost::server() const {
    switch (kind()) {
        case Kind::Ipv4: return ip::format_ipv4(ipv4());
        case Kind::Ipv6: return ip::format_ipv6(ipv6());
        case Kind::Hostname: return name();
    }
    return {};
}

bool ProxyHost::is_loopback() const {
    switch (kind()) {
        case Kind::Ipv4: return ipv4().octets[0] == 127;
        case Kind::Ipv6: {
            Ipv6Addr one;
            one.bytes[15] = 1;
            return ipv6() == one;
        }
        case Kind::Hostname: return name() == "localhost";
    }
    return false;
}

namespace proxy {

std::string_view scheme_name(ProxyScheme scheme) { return scheme == ProxyScheme::Http ? "http" : "socks5"; }

bool hostname_valid(std::string_view text) { return ip::hostname_valid(text); }

Result<std::string> percent_decode(std::string_view text) {
    // Keeps "+" as a plus sign; reading it as a space would change credentials that contain one.
    auto out = percent::decode(text, percent::Plus::Keep);
    if (!out) return err(kProxyUrlInvalid);
    return std::move(*out);
}

Result<UserProxy> parse_user_proxy(std::string_view address, std::optional<std::string_view> user_arg,
                                   std::optional<std::string_view> password_arg,
                                   std::optional<std::uint16_t> engine_port) {
    std::string_view s = text::trim_unicode(address);
    if (s.size() > kMaxAddress) return err(kProxyUrlInvalid);
    // Bytes that are not UTF-8 cannot be classified; refuse them like any other
    // malformed address.
    if (!text::valid_utf8(s) || has_forbidden_char(s)) return err(kProxyUrlInvalid);

    size_t sep = s.find("://");
    if (sep == std::string_view::npos) return err(kProxyUrlInvalid);
    std::string scheme_text = text::to_lower_ascii(s.substr(0, sep));
    UserProxy out;
    if (scheme_text == "http") out.scheme = ProxyScheme::Http;
    else if (scheme_text == "socks5") out.scheme = ProxyScheme::Socks5;
    else return err("PROXY_SCHEME_UNSUPPORTED");

    std::string_view rest = s.substr(sep + 3);
    // Forgives a single trailing slash. A second one is left in place and refused by the next
    // check, as is a path or query.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#\\") != std::string_view::npos) return err(kProxyUrlInvalid);

    std::optional<std::string_view> userinfo;
    std::string_view hostport = rest;
    // Splits at the last "@", so a password may hold a raw one: "u:p@x@host:1080" gives user info
    // "u:p@x" and host "host".
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
        userinfo = rest.substr(0, at);
        hostport = rest.substr(at + 1);
    }

    std::string_view host_text, port_text;
    // An IPv6 address must be in brackets, since its own colons would hide where the port starts.
    // A port is required in both forms.
    bool bracketed = !hostport.empty() && hostport.front() == '[';
    if (bracketed) {
        std::string_view inner = hostport.substr(1);
        size_t close = inner.find("]:");
        if (close == std::string_view::npos) return err(kProxyUrlInvalid);
        host_text = inner.substr(0, close);
        port_text = inner.substr(close + 2);
    } else {
        size_t colon = hostport.rfind(':');
        if (colon == std::string_view::npos) return err(kProxyUrlInvalid);
        host_text = hostport.substr(0, colon);
        port_text = hostport.substr(colon + 1);
    }

    auto port = parse_port_digits(port_text);
    if (!port) return err(kProxyUrlInvalid);
    out.port = *port;

    if (bracketed) {
        auto v6 = ip::parse_ipv6(host_text);
        if (!v6) return err(kProxyUrlInvalid);
        out.host = ProxyHost(*v6);
    } else if (auto v4 = ip::parse_ipv4(host_text)) {
        out.host = ProxyHost(*v4);
    } else {
        if (!hostname_valid(host_text)) return err(kProxyUrlInvalid);
        if (host_text.find_first_not_of(".0123456789") == std::string_view::npos) return err(kProxyUrlInvalid);
        out.host = ProxyHost::hostname(text::to_lower_ascii(host_text));
    }

    // A loopback host on the engine's own port would send the engine's traffic back into itself.
    // Without an engine port the check is skipped.
    if (engine_port && *engine_port == out.port && out.host.is_loopback()) return err("PROXY_LOOPS_TO_VASTEL");

    if (userinfo) {
        std::string_view user_text = *userinfo;
        std::optional<std::string_view> password_text;
        // Splits at the first colon, so the password may contain more: "u:a:b" gives user "u" and
        // password "a:b".
        if (size_t colon = userinfo->find(':'); colon != std::string_view::npos) {
            user_text = userinfo->substr(0, colon);
            password_text = userinfo->substr(colon + 1);
        }
        auto user = percent_decode(user_text);
        if (!user) return err(kProxyUrlInvalid);
        out.user = std::move(*user);
        if (password_text) {
            auto password = percent_decode(*password_text);
            if (!password) return err(kProxyUrlInvalid);
            out.password = Secret(*password);
            // Secret has taken its own copy, so the decoded plain text is cleared at once.
            wipe_string(*password);
        }
    }

    // Separate arguments replace what the address gave; an empty argument counts as not given.
    if (user_arg && !user_arg->empty()) out.user = std::string(*user_arg);
    if (password_arg && !password_arg->empty()) out.password = Secret(*password_arg);

    // Checked after the merge, so an empty user in the address passes if the argument supplies
    // one. A password without a user is refused.
    if (out.user && (out.user->empty() || out.user->size() > kMaxCredential)) return err(kProxyUrlInvalid);
    if (out.password && (!out.user || out.password->size() > kMaxCredential)) return err(kProxyUrlInvalid);
    return out;
}

}  // namespace proxy
}  // namespace vorlo
