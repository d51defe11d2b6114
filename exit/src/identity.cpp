/*
 * Reads a device's key file, a WireGuard configuration with "#" directives, into an Identity, or
 * returns the code of the first check that fails. The checks run from the file name through the
 * header and the body to the expiry date, and this order decides which code a file with several
 * problems gets. Header and body are also checked against each other: the proxy address must be
 * the one allowed route, and the endpoint is the host a Hy2 row has to name. The text is read
 * through views into one normalised copy, which is wiped on return.
 */
#include "exit/identity.hpp"

#include <array>
#include <cstdio>

#include "base/fail.hpp"
#include "base/text.hpp"
#include "exit/identity_checks.hpp"

namespace vorlo {

namespace {

constexpr std::string_view kFirstLine = identity::kHeaderLine;

// Header directives in the order they are checked for duplicates.
constexpr std::array<std::string_view, 10> kDirectives{"Device", "Server",  "Proxy",  "Exit",        "TargetUrl",
                                                        "IpCheckUrl", "Issued", "Expires", "AddressPool", "Name"};
// "Device" to "Issued" must be present; "Expires" and those after it may be missing.
// parse_identity reads its values by position in kDirectives, so a change of order there has to be
// made in both places.
constexpr size_t kRequired = 7;  // the first seven

constexpr std::array<std::string_view, 8> kBodyKeys{"PrivateKey", "Address",      "MTU",      "PublicKey",
                                                     "PresharedKey", "AllowedIPs", "Endpoint", "PersistentKeepalive"};

// A blank line is not a comment here; it reaches the body and is skipped there.
bool is_comment_or_directive(std::string_view line) {
    size_t i = text::skip_white_space(line, 0);
    return i < line.size() && line[i] == '#';
}

bool all_digits_len(std::string_view s, size_t min, size_t max) {
    return s.size() >= min && s.size() <= max && text::all_ascii_digits(s);
}

// Checks nothing itself: callers first limit the text with all_digits_len. At most four digits
// arrive, and 9999 fits in 16 bits.
std::uint16_t to_u16(std::string_view digits) {
    unsigned v = 0;
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    return static_cast<std::uint16_t>(v);
}

// "address:port" split at the last ":", both canonical.
bool split_ipv4_port(std::string_view s, Ipv4Addr& ip, std::uint16_t& port) {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    auto a = identity::parse_ipv4_canonical(s.substr(0, colon));
    auto p = identity::parse_port(s.substr(colon + 1));
    // Both halves are parsed before either output is written, so a failure leaves the caller's
    // fields as they were.
    if (!a || !p) return false;
    ip = *a;
    port = *p;
    return true;
}

// 1 to 40 Unicode scalar values, none of them a control character.
bool name_ok(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++count) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // In UTF-8 the control characters U+0080 to U+009F are the byte 0xC2 followed by 0x80 to
        // 0x9F, so the test for single bytes above misses them.
        if (c == 0xc2 && i + 1 < s.size()) {
            auto c1 = static_cast<unsigned char>(s[i + 1]);
            if (c1 >= 0x80 && c1 <= 0x9f) return false;
        }
        // The first byte gives the length of the character, which holds only for valid UTF-8;
        // parse_identity checks that before it gets here. A two-byte letter such as "é" counts
        // once.
        size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
        i += len;
    }
    return count >= 1 && count <= 40;
}

}  // namespace

std::string Identity::exit_name() const { return name ? *name : server; }

std::optional<std::string> Identity::expires_year_month() const {
    if (!expires) return std::nullopt;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%04d-%02u", static_cast<int>(expires->year), static_cast<unsigned>(expires->month));
    return std::string(buf);
}

// Returns copies, each wiped by its own Secret. The carrier's two passwords are added only when a
// row was present and valid, as there is no carrier to read otherwise.
std::vector<Secret> Identity::secrets() const {
    std::vector<Secret> out{wireguard.private_key, wireguard.preshared_key};
    if (hy2.is_present()) {
        out.push_back(hy2.carrier().pw);
        out.push_back(hy2.carrier().obfspw);
    }
    return out;
}

namespace identity {

Result<Identity> parse_identity(std::string_view file_name, std::string_view bytes, const CivilDate& today) {
    constexpr const char* kFormat = "IDENTITY_FORMAT_INVALID";

    // The device the file name stands for, if it names one. It is compared with the "Device"
    // directive below and recorded in named_by_device.
    auto bound = VORLO_TRY(file_name_device(file_name));

    if (bytes.size() > kMaxKeyFileBytes || !text::valid_utf8(bytes)) return err(kFormat);
    // The normalised copy holds the keys: wipe it whatever the outcome.
    struct Wiped {
        std::string s;
        ~Wiped() { wipe_string(s); }
    } normalized{normalize_newlines(bytes)};
    const std::string_view normalized_text = normalized.s;
    // These views and those taken from them point into `normalized`, so it must stay unchanged
    // until the function returns, and what the Identity keeps has to be copied.
    const std::vector<std::string_view> lines = text::split(normalized_text, '\n');

    if (text::trim_unicode(lines.front()) != kFirstLine) return err(kFormat);

    // Header directives.
    std::array<std::optional<std::string_view>, kDirectives.size()> values{};
    // With directives in the outer loop, the code names the first repeated one in kDirectives
    // order, not in file order. All lines are searched, so a directive may also stand below a
    // section title.
    for (size_t d = 0; d < kDirectives.size(); ++d) {
        for (std::string_view line : lines) {
            std::string_view v;
            if (!header_directive(line, kDirectives[d], &v)) continue;
            if (values[d]) return err("IDENTITY_HEADER_DUPLICATE_" + upper_ascii(kDirectives[d]));
            values[d] = v;
        }
    }
    // Only absence counts here; a directive with an empty value is present and is left to its own
    // check below.
    for (size_t d = 0; d < kRequired; ++d)
        if (!values[d]) return err("IDENTITY_HEADER_MISSING_" + upper_ascii(kDirectives[d]));
    const std::string_view device = *values[0], server = *values[1], proxy = *values[2], exit = *values[3],
                           target = *values[4], ip_check = *values[5], issued = *values[6];
    const std::optional<std::string_view> expires = values[7], pool = values[8], name = values[9];

    Identity id;
    if (!device_id_valid(device)) return err("IDENTITY_NAME_INVALID");
    if (bound.has_value() && *bound != device) return err("IDENTITY_DEVICE_MISMATCH");
    // The shape is "V1" or "U1" to "U9", and the alias must also be the one derived from the
    // device.
    bool server_shape = server == "V1" || (server.size() == 2 && server[0] == 'U' && server[1] >= '1' && server[1] <= '9');
    if (!server_shape || server != alias_of(device)) return err("IDENTITY_SERVER_MISMATCH");
    id.device = std::string(device);
    id.server = std::string(server);

    constexpr std::string_view kHttp = "http://";
    if (proxy.size() < kHttp.size() || proxy.substr(0, kHttp.size()) != kHttp) return err("IDENTITY_PROXY_INVALID");
    std::string_view proxy_rest = proxy.substr(kHttp.size());
    // One closing slash is allowed, so the port text after the last ":" is left without it.
    if (!proxy_rest.empty() && proxy_rest.back() == '/') proxy_rest.remove_suffix(1);
    if (!split_ipv4_port(proxy_rest, id.proxy_ip, id.proxy_port)) return err("IDENTITY_PROXY_INVALID");
    auto exit_ip = parse_ipv4_canonical(exit);
    if (!exit_ip) return err("IDENTITY_PROXY_INVALID");
    id.exit_ip = *exit_ip;
    // The two addresses must lie on opposite sides of the same test: the proxy inside the private
    // ranges, the exit outside them.
    if (!is_private_python(id.proxy_ip) || is_private_python(id.exit_ip)) return err("IDENTITY_PROXY_INVALID");

    // The origin must be followed by the end or a "/". A prefix test alone would also accept a
    // longer host name that merely begins with the origin.
    bool target_ok = target.substr(0, kClaudeApiOrigin.size()) == kClaudeApiOrigin &&
                     (target.size() == kClaudeApiOrigin.size() || target[kClaudeApiOrigin.size()] == '/') &&
                     target.find('#') == std::string_view::npos && !text::has_white_space(target);
    if (!target_ok || !https_url_simple(ip_check)) return err("IDENTITY_URL_INVALID");
    id.target_url = std::string(target);
    id.ip_check_url = std::string(ip_check);

    auto issued_date = CivilDate::parse_iso(issued);
    if (!issued_date) return err("IDENTITY_DATE_INVALID");
    id.issued = *issued_date;
    if (expires) {
        id.expires = CivilDate::parse_iso(*expires);
        if (!id.expires) return err("IDENTITY_DATE_INVALID");
    }

    // The body: every line that is not a comment or directive.
    std::vector<std::string_view> body;
    for (size_t i = 1; i < lines.size(); ++i)
        if (!is_comment_or_directive(lines[i])) body.push_back(lines[i]);
    size_t interfaces = 0, peers = 0;
    for (std::string_view line : body) {
        std::string_view t = text::trim_unicode(line);
        interfaces += t == "[Interface]";
        peers += t == "[Peer]";
    }
    if (interfaces != 1 || peers != 1) return err(kFormat);
    for (std::string_view line : body) {
        std::string_view t = text::trim_unicode(line);
        if (t.empty() || t == "[Interface]" || t == "[Peer]") continue;
        // Without "=" the whole line counts as the key, so stray text is refused too. The match is
        // exact: "PostUp = x" and "mtu = 1400" both end in IDENTITY_FORBIDDEN_DIRECTIVE.
        std::string_view key = text::trim_unicode(t.substr(0, t.find('=')));
        bool known = false;
        for (std::string_view k : kBodyKeys) known = known || k == key;
        if (!known) return err("IDENTITY_FORBIDDEN_DIRECTIVE");
    }

    // The keys are wiped where they lie, never moved out of their results.
    auto private_key = conf_value(body, "PrivateKey");
    if (!private_key) return err(private_key.error());
    id.wireguard.private_key = Secret(*private_key);
    wipe_string(*private_key);
    auto preshared_key = conf_value(body, "PresharedKey");
    if (!preshared_key) return err(preshared_key.error());
    id.wireguard.preshared_key = Secret(*preshared_key);
    wipe_string(*preshared_key);
    auto public_key = VORLO_TRY(conf_value(body, "PublicKey"));
    id.wireguard.public_key = std::move(public_key);
    if (!wg_key_valid(id.wireguard.private_key.expose()) || !wg_key_valid(id.wireguard.preshared_key.expose()) ||
        !wg_key_valid(id.wireguard.public_key))
        return err("IDENTITY_KEY_INVALID");

    auto endpoint = VORLO_TRY(conf_value(body, "Endpoint"));
    if (!split_ipv4_port(endpoint, id.wireguard.endpoint_ip, id.wireguard.endpoint_port))
        return err("IDENTITY_ENDPOINT_INVALID");

    auto allowed = VORLO_TRY(conf_value(body, "AllowedIPs"));
    // The comparison is by text, so a second route, a wider prefix or another spelling of the same
    // address is refused.
    if (allowed != ip::format_ipv4(id.proxy_ip) + "/32") return err("IDENTITY_ROUTE_INVALID");

    auto address = VORLO_TRY(conf_value(body, "Address"));
    std::string_view addr_text = address;
    std::optional<Ipv4Addr> addr;
    // The length test keeps the subtraction from wrapping on short text. Without the "/32" suffix
    // `addr` stays empty and the next check refuses it.
    if (addr_text.size() > 3 && addr_text.substr(addr_text.size() - 3) == "/32")
        addr = parse_ipv4_canonical(addr_text.substr(0, addr_text.size() - 3));
    if (!addr || !is_private_rfc1918(*addr)) return err("IDENTITY_ADDRESS_INVALID");
    id.address = *addr;

    if (pool) {
        auto p = VORLO_TRY(parse_address_pool(*pool));
        id.address_pool = p;
    } else {
        // Without a pool directive the pool is the address with its last octet set to 0, so the
        // comparison of three octets below holds by itself and only the clash with the proxy can
        // fail.
        id.address_pool = Ipv4Addr{{addr->octets[0], addr->octets[1], addr->octets[2], 0}};
    }
    const auto& a = id.address.octets;
    const auto& p = id.address_pool.octets;
    if (a[0] != p[0] || a[1] != p[1] || a[2] != p[2] || id.address == id.proxy_ip) return err("IDENTITY_ADDRESS_INVALID");

    auto mtu = VORLO_TRY(optional_conf_value(body, "MTU"));
    if (mtu.has_value()) {
        // Limits the number of digits, not the value; a missing line keeps the default of the
        // field.
        if (!all_digits_len(*mtu, 3, 4)) return err(kFormat);
        id.wireguard.mtu = to_u16(*mtu);
    }
    auto keepalive = VORLO_TRY(optional_conf_value(body, "PersistentKeepalive"));
    if (keepalive.has_value()) {
        if (!all_digits_len(*keepalive, 1, 3)) return err(kFormat);
        id.wireguard.persistent_keepalive = to_u16(*keepalive);
    }

    // The key is still good on the expiry date itself. Coming this late, the check lets a
    // malformed file report its own code even when it has expired.
    if (id.expires && *id.expires < today) return err("IDENTITY_EXPIRED");

    // Needs the endpoint parsed above, as the row's host must equal it. An invalid row is recorded
    // in `hy2` and does not refuse the identity.
    id.hy2 = hy2_header(normalized_text, id.wireguard.endpoint_ip);
    // An unusable name is dropped without an error, and exit_name() then gives the server alias.
    if (name && name_ok(*name)) id.name = std::string(*name);
    id.named_by_device = bound.has_value();
    return id;
}

}  // namespace identity
}  // namespace vorlo
