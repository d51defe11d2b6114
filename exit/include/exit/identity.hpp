#pragma once
// Key files ("identities"): a device-bound WireGuard exit with an HTTP proxy
// inside the tunnel, validity dates and an optional hysteria2 carrier.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "base/result.hpp"
#include "exit/carrier.hpp"
#include "exit/date.hpp"
#include "exit/secret.hpp"

namespace vorlo {

struct WireGuardParams {
    Secret private_key;
    Secret preshared_key;
    std::string public_key;  // the peer's
    Ipv4Addr endpoint_ip;
    std::uint16_t endpoint_port = 0;
    std::uint16_t mtu = 1280;
    std::uint16_t persistent_keepalive = 25;  // seconds
};

struct Identity {
    std::string device;
    std::string server;  // alias: V1 or U1 to U9
    Ipv4Addr proxy_ip;
    std::uint16_t proxy_port = 0;
    Ipv4Addr exit_ip;
    std::string target_url;
    std::string ip_check_url;
    CivilDate issued;
    std::optional<CivilDate> expires;
    Ipv4Addr address;       // interface address
    Ipv4Addr address_pool;  // a.b.c.0
    std::optional<std::string> name;
    WireGuardParams wireguard;
    Hy2Header hy2;
    bool named_by_device = false;

    // `name` when present, otherwise the server alias.
    std::string exit_name() const;
    // "YYYY-MM" of the expiry date.
    std::optional<std::string> expires_year_month() const;
    // Private key, preshared key, then the carrier's two passwords if present.
    std::vector<Secret> secrets() const;
};

namespace identity {

// The Claude API origin a key file's "TargetUrl" must begin with.
inline constexpr std::string_view kClaudeApiOrigin = "https://api.anthropic.com";
inline constexpr size_t kMaxKeyFileBytes = 65536;
// The first line of every key file.
inline constexpr std::string_view kHeaderLine = "# Harrow-Vane-Identity: v2";

// Parses a key file. The file name binds it to a device when its stem is a
// device id ("identity.conf" binds nothing); `today` is the UTC date used for
// the expiry check. Fails with one bare "IDENTITY_…" code.
Result<Identity> parse_identity(std::string_view file_name, std::string_view bytes, const CivilDate& today);

}  // namespace identity
}  // namespace vorlo
