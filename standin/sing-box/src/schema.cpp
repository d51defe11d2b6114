#include "schema.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/base64.hpp"

namespace standin::schema {
namespace {

using nlohmann::json;
using sv = std::string_view;

// How a value is read; `ref` of a field names its enumeration, object, family
// or refusal text.
enum class Kind {
    Any,           // not modelled here: any value
    Bool,
    Text,
    Enum,          // a text out of the enumeration `ref`
    U8,
    U16,
    U32,
    Int,
    Duration,      // "300ms", "5s", "1h30m"
    Listable,      // a text or a list of texts
    Network,       // listable, each "tcp" or "udp"
    Prefixes,      // listable, each strict CIDR text
    PortRanges,    // listable, each "low:high"
    Headers,       // an object of texts or lists of texts
    Object,        // the object `ref`
    Objects,       // a list of objects `ref`
    Typed,         // one object of the family `ref`, chosen by its "type"
    TypedList,     // a list of those
    Rules,         // route rules: match fields plus the fields of their action
    Resolver,      // a server tag, or the object "domain_resolver"
    BoolOrObject,  // true/false, or the object `ref`
    Bytes,         // a list of numbers 0..255
    ShortId,       // hex text of whole bytes, at most 8
    Removed,       // refused on 1.13 with the text `ref`
};

struct Field {
    sv key;
    Kind kind;
    sv ref = {};
};

struct Object {
    sv name;
    std::vector<sv> bases;  // objects whose fields this one shares
    std::vector<Field> fields;
};

struct Enum {
    sv name;
    sv refusal;  // the engine's text before the value
    std::vector<sv> values;
};

// Objects chosen by "type": "<family>/<type>". Types the engine knows but these
// tables do not describe are checked for their type only.
struct Family {
    sv name;
    sv what;
    std::vector<sv> unmodelled;
};

const std::vector<Enum> kEnums = {
    {"log_level", "unknown log level: ", {"trace", "debug", "info", "warn", "error", "fatal", "panic"}},
    {"network", "unknown network: ", {"tcp", "udp"}},
    {"domain_strategy", "unknown domain strategy: ", {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"}},
    {"fingerprint", "unknown uTLS fingerprint: ",
     {"", "chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk",
      "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"}},
    {"vmess_security", "unknown security type: ",
     {"", "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-ctr"}},
    {"ss_method", "unknown method: ",
     {"none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
      "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "aes-128-ctr",
      "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf",
      "xchacha20"}},
    {"vless_flow", "unsupported flow: ", {"", "xtls-rprx-vision"}},
    {"packet_encoding", "unknown packet encoding: ", {"", "none", "packetaddr", "xudp"}},
    {"socks_version", "unknown socks version: ", {"", "4", "4a", "5"}},
    {"obfs_type", "unknown obfs type: ", {"", "salamander"}},
    {"mux_protocol", "unknown multiplex protocol: ", {"", "smux", "yamux", "h2mux"}},
    {"rule_action", "unknown rule action: ",
     {"route", "route-options", "direct", "bypass", "reject", "hijack-dns", "sniff", "resolve"}},
};

const std::vector<Family> kFamilies = {
    {"inbound", "inbound", {"socks", "tun", "redirect", "tproxy", "direct", "shadowsocks", "vmess", "trojan", "naive",
                            "hysteria", "hysteria2", "tuic", "shadowtls", "vless", "anytls"}},
    {"outbound", "outbound", {"selector", "urltest", "hysteria", "tuic", "shadowtls", "ssh", "tor", "anytls"}},
    {"endpoint", "endpoint", {"tailscale"}},
    {"dns", "DNS server", {"tcp", "tls", "https", "quic", "h3", "hosts", "dhcp", "fakeip", "tailscale", "resolved"}},
    {"transport", "transport", {"quic"}},
};

constexpr sv kLegacyInbound =
    "legacy inbound fields are deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
    "use rule actions instead";
constexpr sv kLegacyOutbound =
    "legacy special outbounds are deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
    "use rule actions instead";
constexpr sv kLegacyWireGuard =
    "legacy WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
    "use the WireGuard endpoint instead";
constexpr sv kLegacyDirect =
    "destination override fields in direct outbound are deprecated in sing-box 1.11.0 and removed in "
    "sing-box 1.13.0, use route options instead";

const std::vector<Object> kObjects = {
    {"root", {},
     {{"$schema", Kind::Text}, {"log", Kind::Object, "log"}, {"dns", Kind::Object, "dns"}, {"ntp", Kind::Any},
      {"certificate", Kind::Any}, {"endpoints", Kind::TypedList, "endpoint"}, {"inbounds", Kind::TypedList, "inbound"},
      {"outbounds", Kind::TypedList, "outbound"}, {"route", Kind::Object, "route"}, {"services", Kind::Any},
      {"experimental", Kind::Any}}},
    {"log", {},
     {{"disabled", Kind::Bool}, {"level", Kind::Enum, "log_level"}, {"output", Kind::Text},
      {"timestamp", Kind::Bool}}},
    {"typed", {}, {{"type", Kind::Text}, {"tag", Kind::Text}}},
    {"dial", {},
     {{"detour", Kind::Text}, {"bind_interface", Kind::Text}, {"inet4_bind_address", Kind::Text},
      {"inet6_bind_address", Kind::Text}, {"bind_address_no_port", Kind::Bool}, {"protect_path", Kind::Text},
      {"routing_mark", Kind::Any}, {"reuse_addr", Kind::Bool}, {"netns", Kind::Text},
      {"connect_timeout", Kind::Duration}, {"tcp_fast_open", Kind::Bool}, {"tcp_multi_path", Kind::Bool},
      {"disable_tcp_keep_alive", Kind::Bool}, {"tcp_keep_alive", Kind::Duration},
      {"tcp_keep_alive_interval", Kind::Duration}, {"udp_fragment", Kind::Bool},
      {"domain_resolver", Kind::Resolver}, {"network_strategy", Kind::Text}, {"network_type", Kind::Listable},
      {"fallback_network_type", Kind::Listable}, {"fallback_delay", Kind::Duration},
      {"domain_strategy", Kind::Enum, "domain_strategy"}}},
    {"listen", {},
     {{"listen", Kind::Text}, {"listen_port", Kind::U16}, {"bind_interface", Kind::Text}, {"routing_mark", Kind::Any},
      {"reuse_addr", Kind::Bool}, {"netns", Kind::Text}, {"tcp_fast_open", Kind::Bool},
      {"tcp_multi_path", Kind::Bool}, {"disable_tcp_keep_alive", Kind::Bool}, {"tcp_keep_alive", Kind::Duration},
      {"tcp_keep_alive_interval", Kind::Duration}, {"udp_fragment", Kind::Bool}, {"udp_timeout", Kind::Duration},
      {"detour", Kind::Text}, {"sniff", Kind::Removed, kLegacyInbound},
      {"sniff_override_destination", Kind::Removed, kLegacyInbound}, {"sniff_timeout", Kind::Removed, kLegacyInbound},
      {"domain_strategy", Kind::Removed, kLegacyInbound},
      {"udp_disable_domain_unmapping", Kind::Removed, kLegacyInbound}}},
    {"inbound/http", {"typed", "listen"},
     {{"users", Kind::Objects, "user"}, {"tls", Kind::Any}, {"set_system_proxy", Kind::Bool},
      {"proxy_protocol", Kind::Bool}, {"proxy_protocol_accept_no_header", Kind::Bool}}},
    {"inbound/mixed", {"inbound/http"}, {}},
    {"user", {}, {{"username", Kind::Text}, {"password", Kind::Text}}},

    {"outbound/direct", {"typed", "dial"},
     {{"override_address", Kind::Removed, kLegacyDirect}, {"override_port", Kind::Removed, kLegacyDirect}}},
    {"outbound/block", {"typed"}, {{"type", Kind::Removed, kLegacyOutbound}}},
    {"outbound/dns", {"typed"}, {{"type", Kind::Removed, kLegacyOutbound}}},
    {"outbound/wireguard", {"typed"}, {{"type", Kind::Removed, kLegacyWireGuard}}},
    {"server", {}, {{"server", Kind::Text}, {"server_port", Kind::U16}}},
    {"outbound/socks", {"typed", "dial", "server"},
     {{"version", Kind::Enum, "socks_version"}, {"username", Kind::Text}, {"password", Kind::Text},
      {"network", Kind::Network}, {"udp_over_tcp", Kind::BoolOrObject, "udp_over_tcp"}}},
    {"outbound/http", {"typed", "dial", "server"},
     {{"username", Kind::Text}, {"password", Kind::Text}, {"path", Kind::Text}, {"headers", Kind::Headers},
      {"tls", Kind::Object, "tls"}}},
    {"outbound/vless", {"typed", "dial", "server"},
     {{"uuid", Kind::Text}, {"flow", Kind::Enum, "vless_flow"}, {"network", Kind::Network},
      {"tls", Kind::Object, "tls"}, {"multiplex", Kind::Object, "multiplex"}, {"transport", Kind::Typed, "transport"},
      {"packet_encoding", Kind::Enum, "packet_encoding"}}},
    {"outbound/vmess", {"typed", "dial", "server"},
     {{"uuid", Kind::Text}, {"security", Kind::Enum, "vmess_security"}, {"alter_id", Kind::Int},
      {"global_padding", Kind::Bool}, {"authenticated_length", Kind::Bool}, {"network", Kind::Network},
      {"tls", Kind::Object, "tls"}, {"packet_encoding", Kind::Enum, "packet_encoding"},
      {"multiplex", Kind::Object, "multiplex"}, {"transport", Kind::Typed, "transport"}}},
    {"outbound/trojan", {"typed", "dial", "server"},
     {{"password", Kind::Text}, {"network", Kind::Network}, {"tls", Kind::Object, "tls"},
      {"multiplex", Kind::Object, "multiplex"}, {"transport", Kind::Typed, "transport"}}},
    {"outbound/shadowsocks", {"typed", "dial", "server"},
     {{"method", Kind::Enum, "ss_method"}, {"password", Kind::Text}, {"plugin", Kind::Text},
      {"plugin_opts", Kind::Text}, {"network", Kind::Network}, {"udp_over_tcp", Kind::BoolOrObject, "udp_over_tcp"},
      {"multiplex", Kind::Object, "multiplex"}}},
    {"outbound/hysteria2", {"typed", "dial", "server"},
     {{"server_ports", Kind::PortRanges}, {"hop_interval", Kind::Duration}, {"up_mbps", Kind::Int},
      {"down_mbps", Kind::Int}, {"obfs", Kind::Object, "hysteria2_obfs"}, {"password", Kind::Text},
      {"network", Kind::Network}, {"tls", Kind::Object, "tls"}, {"brutal_debug", Kind::Bool}}},
    {"hysteria2_obfs", {}, {{"type", Kind::Enum, "obfs_type"}, {"password", Kind::Text}}},
    {"udp_over_tcp", {}, {{"enabled", Kind::Bool}, {"version", Kind::U8}}},

    {"endpoint/wireguard", {"typed", "dial"},
     {{"system", Kind::Bool}, {"name", Kind::Text}, {"mtu", Kind::U32}, {"address", Kind::Prefixes},
      {"private_key", Kind::Text}, {"listen_port", Kind::U16}, {"peers", Kind::Objects, "wireguard_peer"},
      {"udp_timeout", Kind::Duration}, {"workers", Kind::Int}}},
    {"wireguard_peer", {},
     {{"address", Kind::Text}, {"port", Kind::U16}, {"public_key", Kind::Text}, {"pre_shared_key", Kind::Text},
      {"allowed_ips", Kind::Prefixes}, {"persistent_keepalive_interval", Kind::U16}, {"reserved", Kind::Bytes}}},

    {"tls", {},
     {{"enabled", Kind::Bool}, {"disable_sni", Kind::Bool}, {"server_name", Kind::Text}, {"insecure", Kind::Bool},
      {"alpn", Kind::Listable}, {"min_version", Kind::Text}, {"max_version", Kind::Text},
      {"cipher_suites", Kind::Listable}, {"curve_preferences", Kind::Listable}, {"certificate", Kind::Listable},
      {"certificate_path", Kind::Text}, {"certificate_public_key_sha256", Kind::Listable},
      {"client_certificate", Kind::Listable}, {"client_certificate_path", Kind::Text},
      {"client_key", Kind::Listable}, {"client_key_path", Kind::Text}, {"fragment", Kind::Bool},
      {"fragment_fallback_delay", Kind::Duration}, {"record_fragment", Kind::Bool}, {"kernel_tx", Kind::Bool},
      {"kernel_rx", Kind::Bool}, {"ech", Kind::Any}, {"utls", Kind::Object, "utls"},
      {"reality", Kind::Object, "reality"}}},
    {"utls", {}, {{"enabled", Kind::Bool}, {"fingerprint", Kind::Enum, "fingerprint"}}},
    {"reality", {}, {{"enabled", Kind::Bool}, {"public_key", Kind::Text}, {"short_id", Kind::ShortId}}},
    {"multiplex", {},
     {{"enabled", Kind::Bool}, {"protocol", Kind::Enum, "mux_protocol"}, {"max_connections", Kind::Int},
      {"min_streams", Kind::Int}, {"max_streams", Kind::Int}, {"padding", Kind::Bool}, {"brutal", Kind::Any}}},

    {"transport/http", {"typed"},
     {{"host", Kind::Listable}, {"path", Kind::Text}, {"method", Kind::Text}, {"headers", Kind::Headers},
      {"idle_timeout", Kind::Duration}, {"ping_timeout", Kind::Duration}}},
    {"transport/ws", {"typed"},
     {{"path", Kind::Text}, {"headers", Kind::Headers}, {"max_early_data", Kind::U32},
      {"early_data_header_name", Kind::Text}}},
    {"transport/grpc", {"typed"},
     {{"service_name", Kind::Text}, {"idle_timeout", Kind::Duration}, {"ping_timeout", Kind::Duration},
      {"permit_without_stream", Kind::Bool}}},
    {"transport/httpupgrade", {"typed"}, {{"host", Kind::Text}, {"path", Kind::Text}, {"headers", Kind::Headers}}},

    {"dns", {},
     {{"servers", Kind::TypedList, "dns"}, {"rules", Kind::Any}, {"final", Kind::Text},
      {"strategy", Kind::Enum, "domain_strategy"}, {"disable_cache", Kind::Bool}, {"disable_expire", Kind::Bool},
      {"independent_cache", Kind::Bool}, {"cache_capacity", Kind::U32}, {"reverse_mapping", Kind::Bool},
      {"client_subnet", Kind::Text}, {"fakeip", Kind::Any}}},
    {"dns/local", {"typed", "dial"}, {{"prefer_go", Kind::Bool}}},
    {"dns/udp", {"typed", "dial", "server"}, {}},
    {"domain_resolver", {},
     {{"server", Kind::Text}, {"strategy", Kind::Enum, "domain_strategy"}, {"disable_cache", Kind::Bool},
      {"rewrite_ttl", Kind::U32}, {"client_subnet", Kind::Text}}},

    {"route", {},
     {{"rules", Kind::Rules}, {"rule_set", Kind::Any}, {"final", Kind::Text}, {"find_process", Kind::Bool},
      {"auto_detect_interface", Kind::Bool}, {"override_android_vpn", Kind::Bool}, {"default_interface", Kind::Text},
      {"default_mark", Kind::Any}, {"default_domain_resolver", Kind::Resolver},
      {"default_network_strategy", Kind::Text}, {"default_network_type", Kind::Listable},
      {"default_fallback_network_type", Kind::Listable}, {"default_fallback_delay", Kind::Duration},
      {"geoip", Kind::Any}, {"geosite", Kind::Any}}},
    {"rule", {},
     {{"type", Kind::Any}, {"action", Kind::Enum, "rule_action"}, {"inbound", Kind::Listable},
      {"ip_version", Kind::Int}, {"network", Kind::Network}, {"auth_user", Kind::Listable},
      {"protocol", Kind::Listable}, {"client", Kind::Listable}, {"domain", Kind::Listable},
      {"domain_suffix", Kind::Listable}, {"domain_keyword", Kind::Listable}, {"domain_regex", Kind::Listable},
      {"source_ip_cidr", Kind::Listable}, {"source_ip_is_private", Kind::Bool}, {"ip_cidr", Kind::Listable},
      {"ip_is_private", Kind::Bool}, {"source_port", Kind::Any}, {"source_port_range", Kind::Listable},
      {"port", Kind::Any}, {"port_range", Kind::Listable}, {"process_name", Kind::Listable},
      {"process_path", Kind::Listable}, {"process_path_regex", Kind::Listable}, {"package_name", Kind::Listable},
      {"user", Kind::Listable}, {"user_id", Kind::Any}, {"clash_mode", Kind::Text},
      {"network_type", Kind::Listable}, {"network_is_expensive", Kind::Bool},
      {"network_is_constrained", Kind::Bool}, {"wifi_ssid", Kind::Listable}, {"wifi_bssid", Kind::Listable},
      {"interface_address", Kind::Any}, {"network_interface_address", Kind::Any},
      {"default_interface_address", Kind::Listable}, {"preferred_by", Kind::Listable},
      {"rule_set", Kind::Listable}, {"rule_set_ip_cidr_match_source", Kind::Bool}, {"invert", Kind::Bool}}},
    {"action/route", {"action/route-options"}, {{"outbound", Kind::Text}}},
    {"action/route-options", {},
     {{"override_address", Kind::Text}, {"override_port", Kind::U16}, {"network_strategy", Kind::Text},
      {"fallback_delay", Kind::Duration}, {"udp_disable_domain_unmapping", Kind::Bool},
      {"udp_connect", Kind::Bool}, {"udp_timeout", Kind::Duration}, {"tls_fragment", Kind::Bool},
      {"tls_fragment_fallback_delay", Kind::Duration}, {"tls_record_fragment", Kind::Bool}}},
    {"action/direct", {"dial"}, {}},
    {"action/bypass", {"action/route"}, {}},
    {"action/reject", {}, {{"method", Kind::Text}, {"no_drop", Kind::Bool}}},
    {"action/hijack-dns", {}, {}},
    {"action/sniff", {}, {{"sniffer", Kind::Listable}, {"timeout", Kind::Duration}}},
    {"action/resolve", {"domain_resolver"}, {}},
};

// Rules that read two fields of one object.
using ObjectRule = bool (*)(const json& object, const std::string& path, std::string& reason);

bool shadowsocks_keys(const json& o, const std::string& path, std::string& reason);

const std::vector<std::pair<sv, ObjectRule>> kObjectRules = {
    {"outbound/shadowsocks", shadowsocks_keys},
};

// Key lengths of the 2022 methods; the password is base64 keys joined by ":".
const std::vector<std::pair<sv, size_t>> kSs2022KeyLengths = {
    {"2022-blake3-aes-128-gcm", 16},
    {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32},
};

template <class T>
const T* find_named(const std::vector<T>& list, sv name) {
    for (const T& item : list)
        if (item.name == name) return &item;
    return nullptr;
}

bool contains(const std::vector<sv>& list, sv value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string json_kind(const json& v) {
    if (v.is_string()) return "string";
    if (v.is_number()) return "number " + v.dump();
    if (v.is_boolean()) return "bool";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

bool type_error(const json& v, const std::string& path, sv go_type, std::string& reason) {
    reason = path + ": json: cannot unmarshal " + json_kind(v) + " into Go value of type " + std::string(go_type);
    return false;
}

bool integer_in(const json& v, std::int64_t lo, std::uint64_t hi) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= hi;
    if (!v.is_number_integer()) return false;
    std::int64_t x = v.get<std::int64_t>();
    return x >= lo && (x < 0 || static_cast<std::uint64_t>(x) <= hi);
}

// Go's time.ParseDuration forms: "0", or number-unit pairs such as "1h30m".
bool duration_ok(sv s) {
    if (s == "0") return true;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.empty()) return false;
    static const sv kUnits[] = {"ns", "us", "\xC2\xB5s", "ms", "s", "m", "h"};
    while (!s.empty()) {
        size_t i = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        size_t int_digits = i;
        size_t frac_digits = 0;
        if (i < s.size() && s[i] == '.') {
            ++i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
        }
        if (int_digits + frac_digits == 0) return false;
        s.remove_prefix(i);
        sv unit;
        for (sv u : kUnits)
            if (s.substr(0, u.size()) == u && u.size() > unit.size()) unit = u;
        if (unit.empty()) return false;
        s.remove_prefix(unit.size());
    }
    return true;
}

// netip.ParsePrefix: an address without zone, "/", decimal bits without a
// leading zero, at most 32 or 128.
bool prefix_ok(const std::string& s, std::string& why) {
    std::string quoted = "netip.ParsePrefix(\"" + s + "\"): ";
    size_t slash = s.rfind('/');
    if (slash == std::string::npos) {
        why = quoted + "no '/'";
        return false;
    }
    std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
    unsigned char buf[16];
    bool v4 = inet_pton(AF_INET, addr.c_str(), buf) == 1;
    if (!v4 && inet_pton(AF_INET6, addr.c_str(), buf) != 1) {
        why = quoted + "ParseAddr(\"" + addr + "\"): unable to parse IP";
        return false;
    }
    bool digits = !bits.empty() && bits.size() <= 3 &&
                  std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (bits.size() > 1 && bits[0] == '0') || std::stoi(bits) > (v4 ? 32 : 128)) {
        why = quoted + "bad bits after slash: \"" + bits + "\"";
        return false;
    }
    return true;
}

bool port_range_ok(const std::string& s) {
    size_t colon = s.find(':');
    if (colon == std::string::npos) return false;
    auto port = [](const std::string& t) -> long {
        if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return -1;
        long v = std::stol(t);
        return v <= 65535 ? v : -1;
    };
    long lo = port(s.substr(0, colon)), hi = port(s.substr(colon + 1));
    return lo >= 0 && hi >= 0 && lo <= hi;
}

bool check_object(const json& v, const Object& schema, const std::string& path, std::string& reason);
bool check_typed(const json& v, sv family_name, const std::string& path, std::string& reason);
bool check_rule(const json& v, const std::string& path, std::string& reason);

// Each text of a listable value, or a type refusal.
bool each_text(const json& v, const std::string& path, std::string& reason,
               const std::function<bool(const std::string&, const std::string&)>& f) {
    if (v.is_string()) return f(v.get<std::string>(), path);
    if (!v.is_array()) return type_error(v, path, "string", reason);
    for (size_t i = 0; i < v.size(); ++i) {
        std::string at = path + "[" + std::to_string(i) + "]";
        if (!v[i].is_string()) return type_error(v[i], at, "string", reason);
        if (!f(v[i].get<std::string>(), at)) return false;
    }
    return true;
}

bool check_enum(sv name, const std::string& value, const std::string& path, std::string& reason) {
    const Enum* e = find_named(kEnums, name);
    if (!e || contains(e->values, value)) return true;
    reason = path + ": " + std::string(e->refusal) + value;
    return false;
}

bool check_value(const Field& f, const json& v, const std::string& path, std::string& reason) {
    if (v.is_null()) return true;  // the engine leaves a null field at its zero value
    switch (f.kind) {
        case Kind::Any:
            return true;
        case Kind::Bool:
            return v.is_boolean() || type_error(v, path, "bool", reason);
        case Kind::Text:
            return v.is_string() || type_error(v, path, "string", reason);
        case Kind::Enum:
            if (!v.is_string()) return type_error(v, path, "string", reason);
            return check_enum(f.ref, v.get<std::string>(), path, reason);
        case Kind::U8:
            return integer_in(v, 0, 0xff) || type_error(v, path, "uint8", reason);
        case Kind::U16:
            return integer_in(v, 0, 0xffff) || type_error(v, path, "uint16", reason);
        case Kind::U32:
            return integer_in(v, 0, 0xffffffffULL) || type_error(v, path, "uint32", reason);
        case Kind::Int:
            return integer_in(v, INT64_MIN, INT64_MAX) || type_error(v, path, "int", reason);
        case Kind::Duration:
            if (!v.is_string()) return type_error(v, path, "string", reason);
            if (duration_ok(v.get<std::string>())) return true;
            reason = path + ": time: invalid duration \"" + v.get<std::string>() + "\"";
            return false;
        case Kind::Listable:
            return each_text(v, path, reason, [](const std::string&, const std::string&) { return true; });
        case Kind::Network:
            return each_text(v, path, reason, [&](const std::string& s, const std::string& at) {
                return s.empty() || check_enum("network", s, at, reason);
            });
        case Kind::Prefixes:
            return each_text(v, path, reason, [&](const std::string& s, const std::string& at) {
                std::string why;
                if (prefix_ok(s, why)) return true;
                reason = at + ": " + why;
                return false;
            });
        case Kind::PortRanges:
            return each_text(v, path, reason, [&](const std::string& s, const std::string& at) {
                if (port_range_ok(s)) return true;
                reason = at + ": bad port range: " + s;
                return false;
            });
        case Kind::Headers:
            if (!v.is_object()) return type_error(v, path, "badoption.HTTPHeader", reason);
            for (const auto& [k, h] : v.items())
                if (!each_text(h, path + "." + k, reason, [](const std::string&, const std::string&) { return true; }))
                    return false;
            return true;
        case Kind::Object:
            return check_object(v, *find_named(kObjects, f.ref), path, reason);
        case Kind::Objects:
            if (!v.is_array()) return type_error(v, path, "[]" + std::string(f.ref), reason);
            for (size_t i = 0; i < v.size(); ++i)
                if (!check_object(v[i], *find_named(kObjects, f.ref), path + "[" + std::to_string(i) + "]", reason))
                    return false;
            return true;
        case Kind::Typed:
            return check_typed(v, f.ref, path, reason);
        case Kind::TypedList:
            if (!v.is_array()) {
                reason = path + ": not an array";
                return false;
            }
            for (size_t i = 0; i < v.size(); ++i)
                if (!check_typed(v[i], f.ref, path + "[" + std::to_string(i) + "]", reason)) return false;
            return true;
        case Kind::Rules:
            if (!v.is_array()) {
                reason = path + ": rules is not an array";
                return false;
            }
            for (size_t i = 0; i < v.size(); ++i)
                if (!check_rule(v[i], path + "[" + std::to_string(i) + "]", reason)) return false;
            return true;
        case Kind::Resolver:
            if (v.is_string()) return true;
            return check_object(v, *find_named(kObjects, "domain_resolver"), path, reason);
        case Kind::BoolOrObject:
            if (v.is_boolean()) return true;
            return check_object(v, *find_named(kObjects, f.ref), path, reason);
        case Kind::Bytes:
            if (!v.is_array()) return type_error(v, path, "[]uint8", reason);
            for (const json& b : v)
                if (!integer_in(b, 0, 0xff)) return type_error(b, path, "uint8", reason);
            return true;
        case Kind::ShortId: {
            if (!v.is_string()) return type_error(v, path, "string", reason);
            const std::string s = v.get<std::string>();
            if (s.size() % 2 != 0) {
                reason = path + ": decode short_id: encoding/hex: odd length hex string";
                return false;
            }
            for (char c : s) {
                if (!std::isxdigit(static_cast<unsigned char>(c))) {
                    reason = path + ": decode short_id: encoding/hex: invalid byte: " + std::string(1, c);
                    return false;
                }
            }
            if (s.size() > 16) {
                reason = path + ": invalid short_id";
                return false;
            }
            return true;
        }
        case Kind::Removed:
            reason = path + ": " + std::string(f.ref);
            return false;
    }
    return true;
}

// The field `key` of the schema or of one of its bases, searched depth first.
const Field* find_field(const Object& schema, sv key) {
    for (const Field& f : schema.fields)
        if (f.key == key) return &f;
    for (sv base : schema.bases)
        if (const Object* b = find_named(kObjects, base))
            if (const Field* f = find_field(*b, key)) return f;
    return nullptr;
}

bool check_fields(const json& v, const std::vector<const Object*>& schemas, const std::string& path,
                  std::string& reason) {
    for (const auto& [key, value] : v.items()) {
        const Field* field = nullptr;
        for (const Object* s : schemas)
            if (!field) field = find_field(*s, key);
        if (!field) {
            reason = (path.empty() ? "" : path + ": ") + "json: unknown field \"" + key + "\"";
            return false;
        }
        std::string at = path.empty() ? key : path + "." + key;
        if (!check_value(*field, value, at, reason)) return false;
    }
    for (const Object* s : schemas)
        for (const auto& [name, rule] : kObjectRules)
            if (name == s->name && !rule(v, path, reason)) return false;
    return true;
}

bool check_object(const json& v, const Object& schema, const std::string& path, std::string& reason) {
    if (v.is_null()) return true;
    if (!v.is_object()) {
        reason = path + ": not an object";
        return false;
    }
    return check_fields(v, {&schema}, path, reason);
}

bool check_typed(const json& v, sv family_name, const std::string& path, std::string& reason) {
    const Family& family = *find_named(kFamilies, family_name);
    if (!v.is_object()) {
        reason = path + ": not an object";
        return false;
    }
    auto type = v.find("type");
    if (type == v.end() || !type->is_string()) {
        reason = path + ": missing type";
        return false;
    }
    const std::string t = type->get<std::string>();
    const Object* schema = find_named(kObjects, std::string(family_name) + "/" + t);
    if (schema) return check_fields(v, {schema}, path, reason);
    if (contains(family.unmodelled, t)) return true;
    reason = path + ": unknown " + std::string(family.what) + " type: " + t;
    return false;
}

bool check_rule(const json& v, const std::string& path, std::string& reason) {
    if (!v.is_object()) {
        reason = path + ": not an object";
        return false;
    }
    std::string action = "route";
    if (auto a = v.find("action"); a != v.end() && a->is_string() && !a->get<std::string>().empty())
        action = a->get<std::string>();
    const Object* action_fields = find_named(kObjects, "action/" + action);
    std::vector<const Object*> schemas{find_named(kObjects, "rule")};
    if (action_fields) schemas.push_back(action_fields);
    return check_fields(v, schemas, path, reason);
}

bool shadowsocks_keys(const json& o, const std::string& path, std::string& reason) {
    auto method = o.find("method");
    auto password = o.find("password");
    if (method == o.end() || !method->is_string()) return true;
    for (const auto& [name, length] : kSs2022KeyLengths) {
        if (*method != name) continue;
        std::string pw = password != o.end() && password->is_string() ? password->get<std::string>() : "";
        size_t start = 0;
        while (true) {
            size_t colon = pw.find(':', start);
            std::string key = pw.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            auto decoded = vorlo::base64::decode(key, vorlo::base64::Padding::Required);
            if (!decoded) {
                reason = path + ": decode psk: illegal base64 data";
                return false;
            }
            if (decoded->size() != length) {
                reason = path + ": bad key length, required " + std::to_string(length) + ", got " +
                         std::to_string(decoded->size());
                return false;
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return true;
}

}  // namespace

bool check_document(const json& doc, std::string& reason) {
    if (!doc.is_object()) {
        reason = "configuration is not a JSON object";
        return false;
    }
    return check_fields(doc, {find_named(kObjects, "root")}, "", reason);
}

}  // namespace standin::schema
