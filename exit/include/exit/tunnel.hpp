#pragma once
// Tunnel: an exit given as a proxy share link (shadowsocks, trojan, VLESS,
// VMess, hysteria2) or as a WireGuard quick configuration. Parsers accept a
// fixed set of settings per protocol and refuse everything else with one code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "exit/secret.hpp"
#include "exit/proxy.hpp"

namespace vorlo {

struct Reality {
    std::string public_key;  // 43 URL-safe base64 characters, as given
    std::string short_id;    // an even number of hex digits, at most 16, as given
};

struct Tls {
    std::string sni;                 // lower-case server name
    std::vector<std::string> alpn;   // in link order
    std::optional<std::string> fp;   // client fingerprint name, lower-case
    std::optional<Reality> reality;
};

struct Transport {
    struct Tcp {};
    struct Ws {
        std::optional<std::string> host;
        // The link's path without its query: "ed=" gives the early data, the
        // header name "eh=" is dropped, and a link with any other is refused.
        std::string path;
        std::uint32_t max_early_data = 0;  // from "?ed=N"; 0 for none
    };
    struct Grpc {
        std::string service_name;
    };
    struct HttpUpgrade {
        std::optional<std::string> host;
        std::string path;
    };
    struct Http {
        std::optional<std::string> host;
        std::string path;
    };
    std::variant<Tcp, Ws, Grpc, HttpUpgrade, Http> value;
};

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

struct TunnelKind {
    struct Hysteria2 {
        Secret password;
        std::vector<PortRange> ports;  // hopping ranges; empty for one port
        Tls tls;
        std::optional<Secret> obfs_password;  // present exactly with salamander
        // Only what the link gives: without them the engine keeps BBR.
        std::optional<std::uint32_t> up_mbps;
        std::optional<std::uint32_t> down_mbps;
    };
    struct Vless {
        Secret uuid;
        Transport transport;
        std::optional<std::string> flow;  // only "xtls-rprx-vision"
        std::optional<Tls> tls;
    };
    struct Vmess {
        Secret uuid;
        std::uint32_t alter_id = 0;
        std::string security;  // lower-case cipher name
        Transport transport;
        std::optional<Tls> tls;
    };
    struct Trojan {
        Secret password;
        Transport transport;
        Tls tls;
    };
    struct Shadowsocks {
        std::string method;  // lower-case cipher name
        Secret password;
    };
    struct WireGuard {
        Secret private_key;
        std::string peer_public_key;
        std::optional<Secret> preshared_key;
        std::vector<std::string> addresses;    // each with a prefix length
        std::vector<std::string> allowed_ips;  // each with a prefix length
        std::optional<ProxyHost> dns;          // an IPv4 or IPv6 address
        std::uint16_t mtu = 1408;
        std::uint16_t keepalive = 25;
    };
    std::variant<Hysteria2, Vless, Vmess, Trojan, Shadowsocks, WireGuard> value;
};

struct Tunnel {
    TunnelKind kind;
    ProxyHost server;
    std::uint16_t port = 0;
    std::optional<std::string> name;  // 1 to 40 characters
    std::string fingerprint;          // 12 hex digits

    // The name, or the server text and port ("1.2.3.4:443", "::1:443").
    std::string display_name() const;
    // Copies of every secret value, for redaction.
    std::vector<Secret> secrets() const;
};

namespace tunnel {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A scheme the link reader knows, in any case: "ss", "hy2", "vless",
// "vmess", "trojan", "hysteria2", and the kinds it refuses by name
// ("hysteria", "tuic", "wireguard", "trojan-go", "anytls",
// "hysteria2+realm").
bool link_scheme(std::string_view scheme);
// Scheme test only: a known scheme (link_scheme) before the first "://".
bool is_tunnel_link(std::string_view text);
// The daemon passes its engine port so that a link back into the engine is
// refused; the app passes none.
Result<Tunnel> parse_tunnel_link(std::string_view text, std::optional<std::uint16_t> engine_port);
Result<Tunnel> parse_vmess(std::string_view text, std::optional<std::uint16_t> engine_port);

// A wg-quick text (both sections present, not an identity key file).
bool is_wg_quick(std::string_view text);
// Refuses what the engine cannot use: "TUNNEL_WG_PEERS" (more than one peer),
// "TUNNEL_WG_KEY_INVALID" (a key missing or not 32 bytes of base64),
// "TUNNEL_WG_ENDPOINT_MISSING" (no endpoint, or one without a port), the
// endpoint's address codes, and "TUNNEL_WG_INVALID" for the rest.
Result<Tunnel> parse_wg_quick(std::string_view file_name, std::string_view text,
                              std::optional<std::uint16_t> engine_port);
// 44 characters of standard base64 ending in "=".
bool b64_key_ok(std::string_view text);

// First 12 hex digits of SHA-256 over "label|server|port".
std::string fingerprint(std::string_view label, const ProxyHost& host, std::uint16_t port);

// Shared link helpers.
Result<ProxyHost> parse_host(std::string_view text);
Result<std::uint16_t> parse_port(std::string_view text);
// Host text and, when the text has one, the port text (which may be empty).
Result<std::pair<std::string_view, std::optional<std::string_view>>> split_host_port(std::string_view text);
bool hostname_valid(std::string_view name);
bool sni_ok(std::string_view name);
Result<void> refuse_loop(const ProxyHost& host, std::uint16_t port, std::optional<std::uint16_t> engine_port);
std::optional<std::string> name_ok(std::string_view text);
bool text_ok(std::string_view text);
bool uuid_ok(std::string_view text);
std::optional<std::string> b64_decode_any(std::string_view text);
// Query and fragment pieces: form encoding, "+" is a blank.
Result<std::string> percent_decode(std::string_view text);
// A link's userinfo: "+" is itself (RFC 3986; Go never escapes it there).
Result<std::string> percent_decode_userinfo(std::string_view text);
// First pair with the key decides; an empty value counts as absent.
std::optional<std::string_view> query_get(const QueryPairs& query, std::string_view key);

// TLS and transport from a link's query pairs.
// An "insecure"/"allowInsecure" value that keeps the certificate checked:
// "0" or "false" in any case, as Go's ParseBool reads the clients' links.
bool insecure_off(std::string_view value);
Result<std::optional<Tls>> tls_from_query(const QueryPairs& query, const ProxyHost& server);
Result<Transport> transport_from_query(const QueryPairs& query);
bool path_ok(std::string_view path);
Result<std::string> hex_pin_to_base64(std::string_view text);

}  // namespace tunnel
}  // namespace vorlo
