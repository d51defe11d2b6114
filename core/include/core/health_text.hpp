#pragma once
// Small pure helpers of the check-up: line labels, home-relative paths,
// masking of secrets, addresses and URLs, the verdict on a network setting,
// and version numbers. None of them fails or touches the system.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/health_input.hpp"

namespace vorlo::health {

// Label of a report line. The first six follow the order of EntryKind.
enum class DetailLabel : std::uint8_t {
    native,
    npm,
    desktop,
    vscode,
    cursor,
    windsurf,
    leftover,
    rules,
    process,
    keychain,
    sign_in_file,
    channel_address,
    site_lookups,
    local_port,
    other_network_app,
    limits,
    known_problem,
    unverified,
    network_setting,
    address_rewrite,
    startup_item,
    executable,
    settings_layer,
    precedence,
    managed_settings,
    config_folder,
    editor_settings,
    package_source,
    account,
    api_key,
    unread,
    count,  // not a label: how many there are
};

std::string_view label(DetailLabel l, Language lang);

// "~"-relative form of a path inside the home; other paths unchanged.
std::string display_path(const std::optional<std::string>& home, std::string_view path);
// True when the path lies strictly inside the home (the home itself is not).
bool under_home(const std::optional<std::string>& home, std::string_view path);

// "localhost" (any case), 127.0.0.0/8 or ::1, brackets allowed.
bool is_loopback(std::string_view host);

// First and last four characters around "…"; "****" for eight or fewer.
std::string mask_secret(std::string_view secret);
// 203.0.113.x, 2001:db8:0::x, or "x" for anything that is no address.
std::string mask_ip(std::string_view address);

struct UrlParts {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;  // may be empty
    std::string host;                     // without brackets
    std::optional<std::uint16_t> port;
    std::string rest;  // path, query and fragment with their leading delimiter

    bool operator==(const UrlParts&) const = default;
};

// Lenient split of a URL-like text (scheme optional); nothing when the host
// is empty.
std::optional<UrlParts> split_url(std::string_view text);
// The URL with any password replaced by "****" (also one that does not
// split cleanly); the user name stays. Wherever an "@" follows the "://",
// everything between the first ":" after it and the last "@" counts as the
// password. A host that is another machine's IP address is shown as mask_ip
// shows it.
std::string mask_url(std::string_view text);

// The Claude vendor's domain; its subdomains count as official too.
inline constexpr std::string_view kVendorDomain = "anthropic.com";

// What classify makes of a setting.
enum class SettingVerdict : std::uint8_t {
    Ours = 0,      // a loopback address on one of the engine's ports
    Official = 1,  // an API base on the vendor's domain
    Other = 2,     // anything else that steers traffic: a warning
    None = 3,      // empty, or a kind without a verdict
};

SettingVerdict classify(SettingKind kind, std::string_view value, const std::vector<std::uint16_t>& engine_ports);

// Dotted decimal numbers; leading "v"s dropped, pre-release and build
// suffixes ignored. Nothing for any other shape.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// Missing parts count as zero; nothing when either side does not parse.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

}  // namespace vorlo::health
