// WireGuard quick configurations ("[Interface]" and "[Peer]" sections).
#include "base/fail.hpp"
#include "base/text.hpp"
#include "exit/tunnel.hpp"
#include "tunnel/host_adapter.hpp"
#include "tunnel/scan.hpp"

namespace vorlo::tunnel {

namespace {

// Recognises and reads a WireGuard quick configuration. is_wg_quick looks only for the two section
// headers; parse_wg_quick runs it first, then collects the lines into one Section for the
// interface and one for the peer. Only after the whole text is read are the section counts, keys,
// addresses, endpoint and optional settings checked, so their order in the file does not matter.
// Both functions read lines through lines_of and content_of and so agree on comments, blanks and
// line ends.
constexpr const char* kWg = "TUNNEL_WG_INVALID";
// What the user can be told apart from a file that is not WireGuard at all.
constexpr const char* kWgPeers = "TUNNEL_WG_PEERS";
constexpr const char* kWgKey = "TUNNEL_WG_KEY_INVALID";
constexpr const char* kWgEndpoint = "TUNNEL_WG_ENDPOINT_MISSING";
constexpr size_t kMaxText = 16384;
constexpr std::string_view kIdentityHeader = "# Harrow-Vane-Identity: v2";

using Section = std::vector<std::pair<std::string, std::string>>;

// Loops because a text can carry more than one byte order mark in a row.
std::string_view skip_boms(std::string_view s) {
    while (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
    return s;
}

// Lines split at "\n", one "\r" before each "\n" dropped.
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    for (auto line : text::split(s, '\n')) {
        out.push_back(line);
    }
    // The last piece has no "\n" after it and is left alone here; content_of trims it later.
    for (size_t i = 0; i + 1 < out.size(); ++i)
        if (!out[i].empty() && out[i].back() == '\r') out[i].remove_suffix(1);
    return out;
}

// The first of several equal keys wins. Stored keys are lower case, so key must be too. The
// pointer is valid only while the section is unchanged.
const std::string* lookup(const Section& s, std::string_view key) {
    for (const auto& [k, v] : s)
        if (k == key) return &v;
    return nullptr;
}

// Every value of a key that wg-quick and wg add up over its lines, in order.
std::vector<std::string_view> lookup_all(const Section& s, std::string_view key) {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : s)
        if (k == key) out.emplace_back(v);
    return out;
}

// A line as wg(8) reads it: a "#" starts a comment anywhere, headers included.
std::string_view content_of(std::string_view line) { return text::trim_unicode(line.substr(0, line.find('#'))); }

std::optional<unsigned> parse_small(std::string_view s, unsigned max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!text::all_ascii_digits(s)) return std::nullopt;
    unsigned long v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so a long run of digits stops early and v cannot overflow.
        if (v > max) return std::nullopt;
    }
    return static_cast<unsigned>(v);
}

// The prefix as the engine reads it (strict CIDR text): an IPv4 or IPv6
// address, "/" and a length of plain digits without a leading zero, at most 32
// or 128. A bare address gets the host length; nothing when it cannot be one.
std::optional<std::string> cidr_prefix(std::string_view s) {
    size_t slash = s.find('/');
    std::string_view addr = s.substr(0, slash);
    bool v4 = detail::ipv4_host(addr).has_value();
    if (!v4 && !detail::ipv6_host(addr)) return std::nullopt;
    unsigned max = v4 ? 32 : 128;
    if (slash == std::string_view::npos) return std::string(s) + "/" + std::to_string(max);
    std::string_view bits = s.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || !text::all_ascii_digits(bits)) return std::nullopt;
    // A lone "0" is a valid length, but "08" is not.
    if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
    auto v = parse_small(bits, max);
    if (!v) return std::nullopt;
    return std::string(s);
}

// Flattens repeated lines and comma lists into one list in file order and drops empty pieces: "a,
// b" and "c," give a, b, c. The result can be empty even when values is not.
std::vector<std::string> pieces(const std::vector<std::string_view>& values) {
    std::vector<std::string> out;
    for (auto value : values) {
        for (auto piece : text::split(value, ',')) {
            auto t = text::trim_unicode(piece);
            if (!t.empty()) out.emplace_back(t);
        }
    }
    return out;
}

// Only line is lower-cased, so name must be given in lower case.
bool is_header(std::string_view line, std::string_view name) { return text::to_lower_ascii(line) == name; }

}  // namespace

// A 32-byte key takes 43 base64 characters and one "=", 44 in all, and that shape is what is
// checked.
bool b64_key_ok(std::string_view text) {
    if (text.size() != 44 || text.back() != '=') return false;
    for (size_t i = 0; i < 43; ++i) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return false;
    }
    return true;
}

bool is_wg_quick(std::string_view text) {
    std::string_view rest = skip_boms(text);
    // A text that opens with this header is not taken as WireGuard, even if both sections follow.
    if (text::trim_unicode(rest).substr(0, kIdentityHeader.size()) == kIdentityHeader) return false;
    bool iface = false, peer = false;
    for (auto line : lines_of(rest)) {
        auto t = content_of(line);
        iface = iface || is_header(t, "[interface]");
        peer = peer || is_header(t, "[peer]");
    }
    return iface && peer;
}

Result<Tunnel> parse_wg_quick(std::string_view file_name, std::string_view text,
                              std::optional<std::uint16_t> engine_port) {
    // The size is tested first, so an oversized text is not scanned at all.
    if (text.size() > kMaxText || !is_wg_quick(text)) return err(kWg);

    Section iface, peer;
    int iface_count = 0, peer_count = 0;
    Section* current = nullptr;
    // Section values hold keys; wipe them on every way out.
    struct Wipe {
        Section& a;
        Section& b;
        ~Wipe() {
            for (auto* s : {&a, &b})
                for (auto& [k, v] : *s) wipe_string(v);
        }
    } wipe{iface, peer};

    for (auto raw : lines_of(skip_boms(text))) {
        auto line = content_of(raw);
        if (line.empty()) continue;
        if (is_header(line, "[interface]")) {
            ++iface_count;
            // Later lines go into this section until the next header. Repeated headers fill the
            // same Section, and the counters let the checks below refuse them.
            current = &iface;
            continue;
        }
        if (is_header(line, "[peer]")) {
            ++peer_count;
            current = &peer;
            continue;
        }
        // Sections other than the two known ones are refused, not skipped.
        if (line[0] == '[') return err(kWg);
        size_t eq = line.find('=');
        // A setting before the first header has no section to go to and fails the file.
        if (eq == std::string_view::npos || !current) return err(kWg);
        // Split at the first "=", so the "=" that ends a base64 key stays in the value. Names are
        // lower-cased for lookup; values keep their case.
        current->emplace_back(text::to_lower_ascii(text::trim_unicode(line.substr(0, eq))),
                              std::string(text::trim_unicode(line.substr(eq + 1))));
    }
    // Must come before the general check, which would report several peers as an invalid file.
    if (peer_count > 1) return err(kWgPeers);
    if (iface_count != 1 || peer_count != 1 || iface.empty()) return err(kWg);

    const std::string* private_key = lookup(iface, "privatekey");
    const std::string* public_key = lookup(peer, "publickey");
    const std::string* psk = lookup(peer, "presharedkey");
    if (!private_key || !b64_key_ok(*private_key)) return err(kWgKey);
    if (!public_key || !b64_key_ok(*public_key)) return err(kWgKey);
    if (psk && !b64_key_ok(*psk)) return err(kWgKey);

    std::vector<std::string> addresses = pieces(lookup_all(iface, "address"));
    if (addresses.empty()) return err(kWg);
    for (auto& a : addresses) {
        auto prefix = cidr_prefix(a);
        if (!prefix) return err(kWg);
        // Stores the completed form, so a bare address carries its prefix length from here on.
        a = std::move(*prefix);
    }

    auto allowed = lookup_all(peer, "allowedips");
    // A peer without AllowedIPs gets all IPv4 and IPv6 traffic; pieces splits this one string in
    // two. A line that is present but empty is not given the default and is refused below.
    if (allowed.empty()) allowed = {"0.0.0.0/0, ::/0"};
    std::vector<std::string> allowed_ips = pieces(allowed);
    if (allowed_ips.empty()) return err(kWg);
    for (auto& a : allowed_ips) {
        auto prefix = cidr_prefix(a);
        if (!prefix) return err(kWg);
        a = std::move(*prefix);
    }

    const std::string* endpoint = lookup(peer, "endpoint");
    if (!endpoint || endpoint->empty()) return err(kWgEndpoint);
    auto split = VORLO_TRY(split_host_port(*endpoint));
    auto host = VORLO_TRY(parse_host(split.first));
    // WireGuard has no default port here, so "example.com" without one counts as a missing
    // endpoint.
    if (!split.second) return err(kWgEndpoint);
    auto port = VORLO_TRY(parse_port(*split.second));
    VORLO_TRY(refuse_loop(host, port, engine_port));

    // wg-quick(8): DNS may be given on several lines, servers and search
    // domains alike; the first address on any of them is the server.
    std::optional<ProxyHost> dns;
    for (const auto& piece : pieces(lookup_all(iface, "dns"))) {
        if (auto h = detail::ipv4_host(piece)) {
            dns = *h;
            break;
        }
        if (auto h = detail::ipv6_host(piece)) {
            dns = *h;
            break;
        }
    }

    std::uint16_t mtu = 1408;
    // A given MTU must lie between 1200 and 1500; without one the default above holds.
    if (const std::string* m = lookup(iface, "mtu")) {
        auto v = parse_small(*m, 1500);
        if (!v || *v < 1200) return err(kWg);
        mtu = static_cast<std::uint16_t>(*v);
    }
    // Used only when the key is absent. A given value may be 0 to 600, and 0 stays 0 instead of
    // falling back to 25.
    std::uint16_t keepalive = 25;
    if (const std::string* k = lookup(peer, "persistentkeepalive")) {
        // wg(8): "off" is no keepalive, as 0 is.
        auto v = text::to_lower_ascii(*k) == "off" ? std::optional<unsigned>(0) : parse_small(*k, 600);
        if (!v) return err(kWg);
        keepalive = static_cast<std::uint16_t>(*v);
    }

    // Without a "/" rfind gives npos, and adding 1 wraps it to 0, so the whole name is kept.
    // "/etc/wireguard/home.conf" gives "home.conf" and then "home".
    std::string_view base = file_name.substr(file_name.rfind('/') + 1);
    if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    std::optional<std::string> name = name_ok(base);

    // The keys are copied out of the sections here, before the guard wipes those on return.
    TunnelKind::WireGuard wg{Secret(*private_key),
                             *public_key,
                             psk ? std::optional<Secret>(Secret(*psk)) : std::nullopt,
                             std::move(addresses),
                             std::move(allowed_ips),
                             std::move(dns),
                             mtu,
                             keepalive};
    Tunnel t{TunnelKind{std::move(wg)}, std::move(host), port, std::move(name), {}};
    t.fingerprint = fingerprint("wireguard", t.server, t.port);
    return t;
}

}  // namespace vorlo::tunnel
