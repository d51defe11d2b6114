// VMess links: "vmess://" + base64 of a JSON object. The JSON fields become
// query pairs so that the TLS and transport rules match the other links.
#include <array>
#include <nlohmann/json.hpp>

#include "base/fail.hpp"
#include "base/text.hpp"
#include "exit/tunnel.hpp"
#include "tunnel/scan.hpp"

namespace vorlo::tunnel {

namespace {

// Reads a VMess link into a Tunnel. parse_vmess decodes the base64 body, parses it as JSON and
// takes each value through field, which evens out strings and numbers. Server, port and user id
// are checked directly, while network and TLS settings are rewritten as query pairs for
// tls_from_query and transport_from_query. Two guards wipe the decoded text and the parsed tree on
// return, so values needed later are copied out first.
constexpr std::array<std::string_view, 5> kCiphers = {"auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"};

// A non-empty string as is, or a number's decimal text; anything else is absent.
std::optional<std::string> field(const nlohmann::json& obj, const char* key) {
    // A body such as "[]" is valid JSON but no object; every field is then absent, and the link
    // fails at the missing "add".
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (s.empty()) return std::nullopt;
        return s;
    }
    // Ports and ids turn up both quoted and bare: "443" and 443 give the same text.
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_number_float()) return it->dump();
    return std::nullopt;
}

// Goes down through nested arrays and objects. Iterating an object visits its values, so strings
// are wiped at any depth while the keys stay.
void wipe_tree_strings(nlohmann::json& j) noexcept {
    if (j.is_string()) {
        wipe_string(j.get_ref<std::string&>());
    } else if (j.is_object() || j.is_array()) {
        for (auto& member : j) wipe_tree_strings(member);
    }
}

// Unsigned decimal, optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!text::all_ascii_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so v never passes ten times the 32-bit limit by more than 9 and
        // cannot overflow 64 bits, however long the text.
        if (v > 0xffffffffULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<Tunnel> parse_vmess(std::string_view text, std::optional<std::uint16_t> engine_port) {
    std::string_view link = text::trim_unicode(text);
    if (link.substr(0, 8) != "vmess://") return err(kUrlInvalid);
    std::string_view body = link.substr(8);
    body = body.substr(0, body.find_first_of("?#"));

    auto bytes = b64_decode_any(body);
    if (!bytes) return err(kUrlInvalid);
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe_string(s); }
    } wipe{*bytes};
    if (!text::valid_utf8(*bytes)) return err(kUrlInvalid);
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value.
    auto obj = nlohmann::json::parse(*bytes, nullptr, false);
    if (obj.is_discarded()) return err(kUrlInvalid);
    // The parsed tree holds the user id in the clear too.
    struct WipeTree {
        // Declared after obj, so the wipe runs while the tree still exists.
        nlohmann::json& j;
        ~WipeTree() { wipe_tree_strings(j); }
    } wipe_tree{obj};

    auto add = field(obj, "add");
    if (!add) return err(kUrlInvalid);
    auto host = VORLO_TRY(parse_host(*add));
    auto port_text = field(obj, "port");
    if (!port_text) return err(kUrlInvalid);
    auto port = VORLO_TRY(parse_port(*port_text));
    VORLO_TRY(refuse_loop(host, port, engine_port));

    auto id = field(obj, "id");
    if (!id || !uuid_ok(*id)) return err(kUrlInvalid);
    Secret uuid = detail::to_secret(*id);

    // A missing "aid" counts as 0; one that is present but no 32-bit number fails the link.
    auto alter_id = parse_u32(field(obj, "aid").value_or("0"));
    if (!alter_id) return err(kUrlInvalid);
    std::string security = text::to_lower_ascii(field(obj, "scy").value_or("auto"));
    bool known = false;
    for (auto c : kCiphers) known = known || security == c;
    if (!known) return err(kUrlInvalid);

    QueryPairs query;
    std::string net = field(obj, "net").value_or("tcp");
    query.emplace_back("type", net);
    for (const char* key : {"path", "host", "serviceName"})
        if (auto v = field(obj, key)) query.emplace_back(key, *v);
    // VMess links commonly carry the gRPC service name in the shared "path".
    std::string lnet = text::to_lower_ascii(net);
    // An explicit serviceName wins. Otherwise {"net":"grpc","path":"svc"} gives the service name
    // "svc".
    if ((lnet == "grpc" || lnet == "gun") && !field(obj, "serviceName"))
        if (auto v = field(obj, "path")) query.emplace_back("serviceName", *v);
    // sni, fp and alpn are passed on only together with security=tls.
    if (field(obj, "tls") == std::optional<std::string>("tls")) {
        query.emplace_back("security", "tls");
        for (const char* key : {"sni", "fp", "alpn"})
            if (auto v = field(obj, key)) query.emplace_back(key, *v);
    }
    // Any header type other than "none" becomes "http", which transport_from_query refuses for
    // TCP. It does not look at headerType for the other networks.
    if (auto type = field(obj, "type"); type && *type != "none") query.emplace_back("headerType", "http");

    auto tls = VORLO_TRY(tls_from_query(query, host));
    auto transport = VORLO_TRY(transport_from_query(query));

    std::optional<std::string> name;
    if (auto ps = field(obj, "ps")) name = name_ok(*ps);

    Tunnel t{TunnelKind{TunnelKind::Vmess{std::move(uuid), *alter_id, std::move(security), std::move(transport),
                                         std::move(tls)}},
             std::move(host), port, std::move(name), {}};
    // Uses t.server and not host, which was moved into t above.
    t.fingerprint = fingerprint("vmess", t.server, t.port);
    return t;
}

}  // namespace vorlo::tunnel
