#pragma once
// The strict value checks a key file and its carrier rows are judged by.
// Pure functions; each accepts any bytes and reads only inside them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "base/result.hpp"

namespace vorlo::identity {

// CR LF becomes LF, then every remaining CR becomes LF.
std::string normalize_newlines(std::string_view text);

// "ZIDOV1-" or "US1-".."US9-", optionally "Win-", "Mac-" or "Linux-", then
// "VL-", 8 digits, "-", 2 digits.
bool device_id_valid(std::string_view text);
// V1 for a ZIDOV1 device, "U" plus the first segment from its third byte on
// otherwise (US3 gives U3).
std::string alias_of(std::string_view device_id);
// The device id a file name is bound to, or nothing when its stem is no device
// id. "IDENTITY_ENCRYPTED_UNSUPPORTED" for ".enc"; "IDENTITY_FILE_NAME_INVALID"
// for an empty name or a dot-name without a further ".".
Result<std::optional<std::string>> file_name_device(std::string_view name_or_path);

// Dotted decimal that prints back byte for byte (no leading zeros).
std::optional<Ipv4Addr> parse_ipv4_canonical(std::string_view text);
// 1 to 5 ASCII digits, value 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// 44 bytes: 43 of the standard base64 alphabet, then "=". Not decoded.
bool wg_key_valid(std::string_view text);

// The wide private table (loopback, link-local, documentation, benchmarking,
// reserved and the like, except 192.0.0.9 and 192.0.0.10).
bool is_private_python(const Ipv4Addr& a);
// RFC 1918: 10/8, 172.16/12, 192.168/16.
bool is_private_rfc1918(const Ipv4Addr& a);

// https:// and a host of letters, digits, "-" and "."; an optional path without
// white space; no "#" or "@" anywhere.
bool https_url_simple(std::string_view text);
// a.b.c.0/24 inside RFC 1918, or "IDENTITY_ADDRESS_POOL_INVALID".
Result<Ipv4Addr> parse_address_pool(std::string_view text);

// The value of the one body line `key = value` (leading white space and
// white space around "=" allowed, value trimmed), or
// "IDENTITY_DIRECTIVE_COUNT_" + KEY when not exactly one line matches.
Result<std::string> conf_value(const std::vector<std::string_view>& body, std::string_view key);
// Nothing for no match, the value for one, the count code for two or more.
Result<std::optional<std::string>> optional_conf_value(const std::vector<std::string_view>& body,
                                                       std::string_view key);

// ASCII letters upper-cased, every other byte unchanged.
std::string upper_ascii(std::string_view text);

}  // namespace vorlo::identity
