// Checks and decoders shared by every link parser.
#include <cctype>
#include <functional>

#include "base/base64.hpp"
#include "base/ip.hpp"
#include "base/percent.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "exit/tunnel.hpp"
#include "tunnel/host_adapter.hpp"
#include "tunnel/scan.hpp"

namespace vorlo::tunnel {

namespace {

// Capitals are left out on purpose of the set, so sni_ok refuses them instead of folding them.
bool is_lower_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
}  // namespace

namespace detail {

// Walks UTF-8 text (assumed valid) one scalar value at a time.
bool for_each_code_point(std::string_view s, const std::function<bool(char32_t, size_t, size_t)>& f) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, and each further byte adds six bits: E2 82 AC starts
        // with 2, becomes 0x82 and ends as U+20AC.
        size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        // A sequence cut off by the end of the text stops the walk with false, the same result as
        // when the callback refuses a character.
        if (i + n > s.size()) return false;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        if (!f(cp, i, n)) return false;
        i += n;
    }
    return true;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool no_controls(std::string_view s) {
    // Must come first, because the walk does not check the encoding itself.
    if (!text::valid_utf8(s)) return false;
    return for_each_code_point(s, [](char32_t cp, size_t, size_t) { return !is_control(cp); });
}

}  // namespace detail

Result<std::uint16_t> parse_port(std::string_view text) {
    // At most five digits reach the sum, so it cannot overflow. Leading zeros pass: "0080" is 80.
    if (text.empty() || text.size() > 5 || !text::all_ascii_digits(text)) return err(kUrlInvalid);
    unsigned v = 0;
    for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v < 1 || v > 65535) return err(kUrlInvalid);
    return static_cast<std::uint16_t>(v);
}

// Splits without judging either part. Brackets stay on the host because parse_host uses them to
// recognize IPv6. "host" gives no port, while "host:" gives an empty one, which parse_port
// refuses.
Result<std::pair<std::string_view, std::optional<std::string_view>>> split_host_port(std::string_view text) {
    using Out = std::pair<std::string_view, std::optional<std::string_view>>;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return err(kUrlInvalid);
        std::string_view host = text.substr(0, close + 1);
        std::string_view after = text.substr(close + 1);
        if (after.empty()) return Out{host, std::nullopt};
        if (after[0] != ':') return err(kUrlInvalid);
        return Out{host, after.substr(1)};
    }
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Out{text, std::nullopt};
    std::string_view host = text.substr(0, colon);
    // With more than one colon and no brackets, as in "::1", the port cannot be told from the
    // address.
    if (host.find(':') != std::string_view::npos) return err(kUrlInvalid);
    return Out{host, text.substr(colon + 1)};
}

bool hostname_valid(std::string_view name) { return ip::hostname_valid(name); }

bool sni_ok(std::string_view name) {
    if (!hostname_valid(name)) return false;
    for (char c : name)
        if (!is_lower_name_char(c)) return false;
    return true;
}

// Tries the forms from strict to loose: brackets allow only IPv6, then come bare IPv4, bare IPv6
// and last a name, which is lowercased.
Result<ProxyHost> parse_host(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        if (auto h = detail::ipv6_host(text.substr(1, text.size() - 2))) return *h;
        return err(kUrlInvalid);
    }
    if (auto h = detail::ipv4_host(text)) return *h;
    if (auto h = detail::ipv6_host(text)) return *h;
    if (!hostname_valid(text)) return err(kUrlInvalid);
    bool has_other = false;
    for (char c : text)
        if (!(c >= '0' && c <= '9') && c != '.') has_other = true;
    if (!has_other) return err(kUrlInvalid);
    return detail::name_host(text::to_lower_ascii(text));
}

Result<void> refuse_loop(const ProxyHost& host, std::uint16_t port, std::optional<std::uint16_t> engine_port) {
    // Both the port and a loopback host must match; without an engine port nothing is refused.
    if (engine_port && *engine_port == port && detail::is_loopback(host)) return err("TUNNEL_LOOPS_TO_VASTEL");
    return {};
}

// Returns the trimmed name, or nothing if it is empty, is not UTF-8, holds a control character or
// is too long. The limit of 40 counts code points, not bytes, and the walk stops at the 41st.
std::optional<std::string> name_ok(std::string_view text) {
    std::string_view t = text::trim_unicode(text);
    if (t.empty() || !text::valid_utf8(t)) return std::nullopt;
    size_t count = 0;
    bool ok = detail::for_each_code_point(t, [&](char32_t cp, size_t, size_t) {
        ++count;
        return !detail::is_control(cp) && count <= 40;
    });
    if (!ok) return std::nullopt;
    return std::string(t);
}

bool text_ok(std::string_view text) {
    // The limit here is in bytes, and the text is not trimmed.
    return !text.empty() && text.size() <= 256 && detail::no_controls(text);
}

// Checks the 8-4-4-4-12 layout only: four hyphens and 32 hex digits in either case.
bool uuid_ok(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> b64_decode_any(std::string_view text) {
    // Padding is stripped first so that padded and unpadded input take the same path: "YQ=="
    // becomes "YQ" and decodes to "a". The standard alphabet is tried before the URL one.
    std::string_view t = text::trim_unicode(text);
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    if (auto d = base64::decode(t, base64::Padding::Forbidden)) return d;
    return base64::decode_url(t, base64::Padding::Forbidden);
}

Result<std::string> percent_decode(std::string_view text) {
    // Reads "+" as a space, so "a+b" becomes "a b"; percent_decode_userinfo keeps the plus sign.
    if (auto d = percent::decode(text, percent::Plus::Space)) return std::move(*d);
    return err(kUrlInvalid);
}

Result<std::string> percent_decode_userinfo(std::string_view text) {
    if (auto d = percent::decode(text, percent::Plus::Keep)) return std::move(*d);
    return err(kUrlInvalid);
}

std::optional<std::string_view> query_get(const QueryPairs& query, std::string_view key) {
    for (const auto& [k, v] : query) {
        if (k == key) {
            // An empty value counts as absent, and the first match decides, so a later pair with
            // the same key is not consulted.
            if (v.empty()) return std::nullopt;
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

std::string fingerprint(std::string_view label, const ProxyHost& host, std::uint16_t port) {
    std::string in(label);
    in += '|';
    in += host.server();
    in += '|';
    in += std::to_string(port);
    // Keeps 12 hex digits, or 48 bits, of the hash over "label|host|port". Changing that layout
    // changes every fingerprint.
    return sha256_hex(in).substr(0, 12);
}

}  // namespace vorlo::tunnel
