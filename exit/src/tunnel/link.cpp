// Share links: the envelope every scheme shares, then one parser per scheme.
#include <array>

#include "base/base64.hpp"
#include "base/fail.hpp"
#include "base/text.hpp"
#include "exit/tunnel.hpp"
#include "tunnel/host_adapter.hpp"
#include "tunnel/scan.hpp"

namespace vorlo {

namespace {

// Turns one share link into a Tunnel, or into an error code that says why it was refused.
// parse_tunnel_link trims the text, looks its scheme up in kSchemes, cuts the rest into a Parts
// and hands that to the row's parser. The parsers check credentials, server and port plus the
// settings of their scheme; all but the VMess one, which passes the whole text on, end in
// make_tunnel. Parts holds views into the caller's text, so that text must stay alive until the
// parser returns. Secrets pass through plain strings on their way, and several steps are ordered
// so that those strings get wiped.
constexpr size_t kMaxLink = 8192;

// Compared with a method name that is already lower-cased, so an entry must be lower case to
// match. A 2022 method added here also needs a row in kSs2022Keys, or the length of its keys goes
// unchecked.
constexpr std::array<std::string_view, 7> kSsMethods = {
    "aes-128-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
};

// The key length of each 2022 method; the password is one or more standard
// base64 keys joined by ":", and the engine refuses a key of another length.
struct Ss2022Key {
    std::string_view method;
    size_t bytes;
};
constexpr std::array<Ss2022Key, 3> kSs2022Keys = {{
    {"2022-blake3-aes-128-gcm", 16},
    {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32},
}};

// A method without a row passes at once, whatever the password. For the others one bad key fails
// the whole password: with 2022-blake3-aes-128-gcm, "K1:K2" passes only if K1 and K2 each decode
// to 16 bytes.
bool ss2022_keys_ok(std::string_view method, std::string_view password) {
    for (const auto& k : kSs2022Keys) {
        if (k.method != method) continue;
        for (auto key : text::split(password, ':')) {
            auto decoded = base64::decode(key, base64::Padding::Required);
            bool ok = decoded && decoded->size() == k.bytes;
            // The verdict is taken first and the decoded key wiped next, so the early return below
            // cannot skip the wipe.
            if (decoded) wipe_string(*decoded);
            if (!ok) return false;
        }
    }
    return true;
}

// A rate in Mbps from a hysteria2 link: 1 to 10000, plain digits.
Result<std::optional<std::uint32_t>> link_rate(const tunnel::QueryPairs& query, std::string_view key) {
    auto v = tunnel::query_get(query, key);
    // An absent rate is a success without a value; one that is present but empty is refused.
    if (!v) return std::optional<std::uint32_t>{};
    // Five digits are enough for 10000 and keep n at 99999 or less, so the sum below cannot
    // overflow. Leading zeros pass: "00100" gives 100.
    if (v->empty() || v->size() > 5 || !text::all_ascii_digits(*v)) return err(tunnel::kUrlInvalid);
    std::uint32_t n = 0;
    for (char c : *v) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n < 1 || n > 10000) return err(tunnel::kUrlInvalid);
    return std::optional<std::uint32_t>(n);
}

// The link cut into its pieces before the scheme rules run.
struct Parts {
    std::string_view text;  // as the caller gave it
    std::string_view link;  // trimmed
    std::string scheme;
    // Percent-decoded pairs in link order, with duplicates kept.
    tunnel::QueryPairs query;
    std::optional<std::string> name;
    std::string_view hostport;
    // None when the authority has no "@"; the Shadowsocks parser then takes the link as one base64
    // blob.
    std::optional<std::string_view> userinfo;
};

// Host and port of a scheme with a default port of 443.
Result<std::pair<ProxyHost, std::uint16_t>> host_and_port_443(std::string_view hostport) {
    auto split = VORLO_TRY(tunnel::split_host_port(hostport));
    auto host = VORLO_TRY(tunnel::parse_host(split.first));
    // Only a missing port becomes 443; one that is written still goes through parse_port and can
    // fail the link.
    auto port = VORLO_TRY(tunnel::parse_port(split.second.value_or("443")));
    return std::pair<ProxyHost, std::uint16_t>{std::move(host), port};
}

// Userinfo percent-decoded into a secret that passes the plain-text rule.
Result<Secret> userinfo_secret(const Parts& p, bool (*check)(std::string_view)) {
    if (!p.userinfo) return err(tunnel::kUrlInvalid);
    // Wiped where it lies: a short secret moved out of the result would
    // leave its bytes behind.
    auto decoded = tunnel::percent_decode_userinfo(*p.userinfo);
    if (!decoded) return unexpected(decoded.error());
    bool good = check(*decoded);
    // This comes before the verdict is acted on, because to_secret also wipes the plain copy: a
    // refused credential is wiped as well.
    Secret s = tunnel::detail::to_secret(*decoded);
    if (!good) return err(tunnel::kUrlInvalid);
    return s;
}

// The fingerprint is computed from t.server because host has been moved from by then. Links under
// hy2 and hysteria2 share the label "hysteria2", so the spelling of the scheme makes no difference
// to it.
Tunnel make_tunnel(TunnelKind kind, ProxyHost host, std::uint16_t port, std::optional<std::string> name,
                   std::string_view label) {
    Tunnel t{std::move(kind), std::move(host), port, std::move(name), {}};
    t.fingerprint = tunnel::fingerprint(label, t.server, port);
    return t;
}

// Brings both Shadowsocks forms down to the same two strings, creds as "method:password" and
// address as "host:port", so that one set of rules follows for both.
Result<Tunnel> parse_shadowsocks(const Parts& p, std::optional<std::uint16_t> engine_port) {
    const std::string_view link = p.link;
    if (!p.query.empty())
        if (tunnel::query_get(p.query, "plugin")) return err("TUNNEL_PLUGIN_UNSUPPORTED");

    // "method:password", wiped on every way out.
    std::string creds;
    // Holds a reference, so it wipes whatever creds contains at return, including text assigned
    // after this point. It must be declared after creds to be destroyed before it.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe_string(s); }
    } wipe{creds};
    std::string address;
    if (p.userinfo) {
        auto b = tunnel::b64_decode_any(*p.userinfo);
        // Base64 is tried first but believed only if it gives UTF-8 text with a ":". Plain
        // userinfo can happen to decode as base64, and then that result is wiped and the
        // percent-decoded reading is used.
        if (b && text::valid_utf8(*b) && b->find(':') != std::string::npos) {
            creds = std::move(*b);
        } else {
            if (b) wipe_string(*b);
            auto d = tunnel::percent_decode_userinfo(*p.userinfo);
            if (!d) return unexpected(d.error());
            creds = std::move(*d);
        }
        if (creds.find(':') == std::string::npos) return err(tunnel::kUrlInvalid);
        address = std::string(p.hostport);
    } else {
        // The whole-base64 form: "ss://" + base64("method:password@host:port").
        std::string_view body;
        if (link.substr(0, 5) == "ss://") {
            body = link.substr(5);
            body = body.substr(0, body.find_first_of("#/?"));
        }
        auto b = tunnel::b64_decode_any(body);
        if (!b) return err(tunnel::kUrlInvalid);
        creds = std::move(*b);
        if (!text::valid_utf8(creds)) return err(tunnel::kUrlInvalid);
        size_t at = creds.rfind('@');
        if (at == std::string::npos) return err(tunnel::kUrlInvalid);
        address = creds.substr(at + 1);
        tunnel::detail::wipe_tail(creds, at);
        if (creds.find(':') == std::string::npos) return err(tunnel::kUrlInvalid);
    }
    auto split = VORLO_TRY(tunnel::split_host_port(address));

    // Both branches above have made sure that a colon exists. The first one ends the method and
    // later ones stay in the password, as several 2022 keys need: "method:K1:K2" gives "K1:K2".
    // Only the method is lower-cased, since case matters in a password.
    size_t colon = creds.find(':');
    std::string method = text::to_lower_ascii(std::string_view(creds).substr(0, colon));
    bool known = false;
    for (auto m : kSsMethods) known = known || method == m;
    if (!known) return err("TUNNEL_METHOD_UNSUPPORTED");
    std::string_view password = std::string_view(creds).substr(colon + 1);
    if (!tunnel::text_ok(password)) return err(tunnel::kUrlInvalid);
    if (!ss2022_keys_ok(method, password)) return err(tunnel::kUrlInvalid);
    Secret secret(password);

    auto host = VORLO_TRY(tunnel::parse_host(split.first));
    // Shadowsocks has no default port here, unlike the schemes that fall back to 443.
    if (!split.second) return err(tunnel::kUrlInvalid);
    auto port = VORLO_TRY(tunnel::parse_port(*split.second));
    VORLO_TRY(tunnel::refuse_loop(host, port, engine_port));

    TunnelKind kind{TunnelKind::Shadowsocks{std::move(method), std::move(secret)}};
    return make_tunnel(std::move(kind), std::move(host), port, p.name, "shadowsocks");
}

Result<Tunnel> parse_trojan(const Parts& p, std::optional<std::uint16_t> engine_port) {
    auto password = VORLO_TRY(userinfo_secret(p, tunnel::text_ok));
    auto hp = VORLO_TRY(host_and_port_443(p.hostport));
    VORLO_TRY(tunnel::refuse_loop(hp.first, hp.second, engine_port));

    // A link that names no security is read as TLS, because tls_from_query takes absence as
    // "none". An explicit security=none still comes back without a Tls and is refused below. The
    // pairs are copied since p is const.
    tunnel::QueryPairs query = p.query;
    if (!tunnel::query_get(query, "security")) query.emplace_back("security", "tls");
    auto tls = VORLO_TRY(tunnel::tls_from_query(query, hp.first));
    if (!tls) return err("TUNNEL_TLS_INSECURE");
    auto transport = VORLO_TRY(tunnel::transport_from_query(query));

    TunnelKind kind{TunnelKind::Trojan{std::move(password), std::move(transport), std::move(*tls)}};
    return make_tunnel(std::move(kind), std::move(hp.first), hp.second, p.name, "trojan");
}

Result<Tunnel> parse_vless(const Parts& p, std::optional<std::uint16_t> engine_port) {
    auto uuid = VORLO_TRY(userinfo_secret(p, tunnel::uuid_ok));
    auto hp = VORLO_TRY(host_and_port_443(p.hostport));
    VORLO_TRY(tunnel::refuse_loop(hp.first, hp.second, engine_port));

    // The parameter may be missing or exactly "none"; another value fails the link instead of
    // being dropped.
    if (auto enc = tunnel::query_get(p.query, "encryption"); enc && *enc != "none") return err(tunnel::kUrlInvalid);
    // An empty result is accepted here, unlike for Trojan: a VLESS link that names no security
    // gives a tunnel without TLS.
    auto tls = VORLO_TRY(tunnel::tls_from_query(p.query, hp.first));
    auto transport = VORLO_TRY(tunnel::transport_from_query(p.query));

    std::optional<std::string> flow;
    if (auto f = tunnel::query_get(p.query, "flow")) {
        // Must be read before transport is moved into the kind. The flow is accepted only over
        // plain TCP with TLS or REALITY, so flow=xtls-rprx-vision together with type=ws is
        // refused.
        bool tcp = std::holds_alternative<Transport::Tcp>(transport.value);
        if (*f != "xtls-rprx-vision" || !tcp || !tls) return err(tunnel::kUrlInvalid);
        flow = std::string(*f);
    }

    TunnelKind kind{TunnelKind::Vless{std::move(uuid), std::move(transport), std::move(flow), std::move(tls)}};
    return make_tunnel(std::move(kind), std::move(hp.first), hp.second, p.name, "vless");
}

// A VMess link is one base64 blob: its reader is handed the whole text.
Result<Tunnel> parse_vmess_link(const Parts& p, std::optional<std::uint16_t> engine_port) {
    // Standard base64 may contain "/", where the generic cut ends the authority, so p.hostport
    // could hold only part of the blob.
    return tunnel::parse_vmess(p.text, engine_port);
}

Result<Tunnel> parse_hysteria2(const Parts& p, std::optional<std::uint16_t> engine_port) {
    auto password = VORLO_TRY(userinfo_secret(p, tunnel::text_ok));
    auto split = VORLO_TRY(tunnel::split_host_port(p.hostport));
    auto host = VORLO_TRY(tunnel::parse_host(split.first));

    std::optional<std::uint16_t> main_port;
    std::vector<PortRange> ranges;
    // The port part may be a list. The first single port becomes the main one and the rest become
    // ranges, a later single port as a range of one: "443,5000-6000,7000" gives port 443 and the
    // ranges 5000-6000 and 7000-7000.
    for (auto item : text::split(split.second.value_or("443"), ',')) {
        size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            auto port = VORLO_TRY(tunnel::parse_port(item));
            if (!main_port)
                main_port = port;
            else
                ranges.emplace_back(port, port);
            continue;
        }
        auto lo = tunnel::parse_port(item.substr(0, dash));
        auto hi = tunnel::parse_port(item.substr(dash + 1));
        // A range must rise, so "6000-5000" and "5000-5000" are both refused.
        if (!lo || !hi || *lo >= *hi) return err(tunnel::kUrlInvalid);
        ranges.emplace_back(*lo, *hi);
    }
    // Without a single port the low end of the first range serves: "5000-6000" gives port 5000 and
    // keeps the range. front() needs a range to exist, and it does, since an item that did not set
    // main_port added one.
    std::uint16_t port = main_port ? *main_port : ranges.front().first;
    VORLO_TRY(tunnel::refuse_loop(host, port, engine_port));

    std::optional<Secret> obfs_password;
    if (auto obfs = tunnel::query_get(p.query, "obfs")) {
        if (*obfs != "salamander") return err("TUNNEL_OBFS_UNSUPPORTED");
        auto op = tunnel::query_get(p.query, "obfs-password");
        if (!op || !tunnel::text_ok(*op)) return err(tunnel::kUrlInvalid);
        obfs_password = Secret(*op);
    }

    Tls tls;
    // The name comes from the link or else from the server's host name. An IP address cannot stand
    // in for it, so such a link must carry sni.
    if (auto sni = tunnel::query_get(p.query, "sni")) {
        tls.sni = text::to_lower_ascii(*sni);
    } else if (tunnel::detail::is_name(host)) {
        tls.sni = host.server();
    } else {
        return err("TUNNEL_SNI_MISSING");
    }
    if (!tunnel::sni_ok(tls.sni)) return err(tunnel::kUrlInvalid);

    // The link's pin is a hash of the server's certificate; the engine can pin
    // only a hash of its public key, so the link cannot be carried over.
    if (auto pin = tunnel::query_get(p.query, "pinSHA256")) {
        // Run only for its error: a malformed pin is reported as invalid, a well-formed one as
        // unsupported. Either way the link is refused, so a pin is never silently lost.
        VORLO_TRY(tunnel::hex_pin_to_base64(*pin));
        return err("TUNNEL_PIN_UNSUPPORTED");
    }
    if (auto insecure = tunnel::query_get(p.query, "insecure"); insecure && !tunnel::insecure_off(*insecure))
        return err("TUNNEL_TLS_INSECURE");
    // Hysteria2 runs over QUIC as HTTP/3, so the protocol is fixed and an alpn in the link is not
    // read.
    tls.alpn = {"h3"};

    auto up = VORLO_TRY(link_rate(p.query, "upmbps"));
    auto down = VORLO_TRY(link_rate(p.query, "downmbps"));

    TunnelKind kind{TunnelKind::Hysteria2{std::move(password), std::move(ranges), std::move(tls),
                                          std::move(obfs_password), up, down}};
    return make_tunnel(std::move(kind), std::move(host), port, p.name, "hysteria2");
}

// Every scheme the link reader knows, once: those it reads, each with its
// parser, and the kinds people are handed that the engine does not speak,
// each refused with a code that names it before its body is read.
using SchemeParser = Result<Tunnel> (*)(const Parts&, std::optional<std::uint16_t> engine_port);
// Exactly one of parse and refusal is set in a row; parse_tunnel_link returns refusal whenever
// parse is null.
struct Scheme {
    std::string_view name;
    SchemeParser parse;   // none for a kind not spoken
    const char* refusal;  // the code of a kind not spoken
};
// Names must be lower case, because scheme_row compares them exactly with lower-cased input. The
// array size has to grow with each new row.
constexpr std::array<Scheme, 12> kSchemes = {{
    {"ss", parse_shadowsocks, nullptr},
    {"hy2", parse_hysteria2, nullptr},
    {"hysteria2", parse_hysteria2, nullptr},
    {"trojan", parse_trojan, nullptr},
    {"vless", parse_vless, nullptr},
    {"vmess", parse_vmess_link, nullptr},
    {"hysteria", nullptr, "TUNNEL_HYSTERIA_UNSUPPORTED"},
    {"tuic", nullptr, "TUNNEL_TUIC_UNSUPPORTED"},
    {"wireguard", nullptr, "TUNNEL_WG_LINK_UNSUPPORTED"},
    {"trojan-go", nullptr, "TUNNEL_TROJAN_GO_UNSUPPORTED"},
    {"anytls", nullptr, "TUNNEL_ANYTLS_UNSUPPORTED"},
    // Hysteria2 through a realm's rendezvous (NAT traversal).
    {"hysteria2+realm", nullptr, "TUNNEL_HYSTERIA_REALM_UNSUPPORTED"},
}};

// The row of a lower-case scheme, or none.
const Scheme* scheme_row(std::string_view scheme) {
    // The table has static storage, so the returned pointer stays valid for the whole run.
    for (const auto& k : kSchemes)
        if (k.name == scheme) return &k;
    return nullptr;
}

// Every character printable: above U+0020, outside U+007F..U+009F, no white space.
bool link_chars_ok(std::string_view s) {
    // Checked first because for_each_code_point expects valid UTF-8.
    if (!text::valid_utf8(s)) return false;
    return tunnel::detail::for_each_code_point(s, [&](char32_t cp, size_t at, size_t) {
        return cp > 0x20 && !tunnel::detail::is_control(cp) && text::white_space_len(s, at) == 0;
    });
}

}  // namespace

namespace tunnel {

bool link_scheme(std::string_view scheme) { return scheme_row(text::to_lower_ascii(scheme)) != nullptr; }

bool is_tunnel_link(std::string_view text) {
    std::string_view t = text::trim_unicode(text);
    size_t sep = t.find("://");
    return sep != std::string_view::npos && link_scheme(t.substr(0, sep));
}

Result<Tunnel> parse_tunnel_link(std::string_view text, std::optional<std::uint16_t> engine_port) {
    std::string_view link = text::trim_unicode(text);
    // The limit counts bytes after trimming, so surrounding blanks do not use it up.
    if (link.empty() || link.size() > kMaxLink) return err(tunnel::kUrlInvalid);
    if (!link_chars_ok(link)) return err(tunnel::kUrlInvalid);
    size_t sep = link.find("://");
    if (sep == std::string_view::npos) return err(tunnel::kUrlInvalid);
    const Scheme* row = scheme_row(text::to_lower_ascii(link.substr(0, sep)));
    if (row && !row->parse) return err(row->refusal);

    Parts p;
    p.text = text;
    p.link = link;
    std::string_view rest = link.substr(sep + 3);
    std::optional<std::string_view> fragment;
    if (size_t h = rest.find('#'); h != std::string_view::npos) {
        fragment = rest.substr(h + 1);
        rest = rest.substr(0, h);
    }
    std::string_view query_text;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query_text = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    // The last "@" is the separator, so a raw "@" inside the userinfo stays there.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        p.userinfo = authority.substr(0, at);
        p.hostport = authority.substr(at + 1);
    } else {
        p.hostport = authority;
    }
    if (fragment) {
        auto decoded = VORLO_TRY(percent_decode(*fragment));
        p.name = name_ok(decoded);
    }
    p.scheme = text::to_lower_ascii(link.substr(0, sep));
    for (auto piece : text::split(query_text, '&')) {
        if (piece.empty()) continue;
        // Only the first "=" separates, so a value may hold more of them, such as base64 padding.
        // A piece without one becomes a key with an empty value. Splitting comes before decoding,
        // so an encoded "&" or "=" stays part of its text.
        size_t eq = piece.find('=');
        auto key = VORLO_TRY(percent_decode(piece.substr(0, eq)));
        auto value = VORLO_TRY(percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1)));
        p.query.emplace_back(std::move(key), std::move(value));
    }

    // The result is kept in a variable because the parsers read p.query, which can be wiped only
    // once they are done. An unknown scheme is refused only here, so a bad percent escape in such
    // a link is reported first.
    Result<Tunnel> out = row ? row->parse(p, engine_port) : err("TUNNEL_SCHEME_UNSUPPORTED");
    // Query values may carry key material (obfuscation passwords).
    for (auto& [k, v] : p.query) wipe_string(v);
    return out;
}

}  // namespace tunnel

// Falls back to the server and port, such as "example.com:443".
std::string Tunnel::display_name() const {
    if (name) return *name;
    return server.server() + ":" + std::to_string(port);
}

// Returns copies of the credentials in the tunnel, the optional ones only when set. Public values
// such as the WireGuard peer's public key are left out.
std::vector<Secret> Tunnel::secrets() const {
    std::vector<Secret> out;
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, TunnelKind::Hysteria2>) {
                out.push_back(k.password);
                if (k.obfs_password) out.push_back(*k.obfs_password);
            } else if constexpr (std::is_same_v<K, TunnelKind::Vless> || std::is_same_v<K, TunnelKind::Vmess>) {
                out.push_back(k.uuid);
            } else if constexpr (std::is_same_v<K, TunnelKind::Trojan> || std::is_same_v<K, TunnelKind::Shadowsocks>) {
                out.push_back(k.password);
            } else {
                // WireGuard is what remains. A new kind without a private_key stops the build
                // here, which forces a decision about its secrets.
                out.push_back(k.private_key);
                if (k.preshared_key) out.push_back(*k.preshared_key);
            }
        },
        kind.value);
    return out;
}

}  // namespace vorlo
