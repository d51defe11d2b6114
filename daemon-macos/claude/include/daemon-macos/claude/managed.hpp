#pragma once
// Claude Code's managed settings: the values that count as this system's own,
// the fragment "zz-brenmoor.json" this system owns among the managed sources
// (merge, byte form, write with its hash record, verify, remove) and the check
// of the other managed sources that would override it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

// What decides which managed settings are this system's own: the install's
// wrap-tool folder, the API base Claude Code is sent to and the engine port.
struct ManagedValues {
    std::filesystem::path libexec_dir;
    std::string api_base;
    std::uint16_t port = 0;
    // Isolation is off: Claude connects directly, so the keys that send it
    // to the engine (the four proxy variables and the proxy's name
    // resolution) are left out of the fragment rather than naming a port
    // where nothing listens.
    bool direct = false;

    // The value one of the twelve managed env keys must carry; nothing for
    // any other key (compared exactly), and nothing for a key that must be
    // absent while `direct`.
    std::optional<std::string> owned_value(std::string_view key) const;
    // The owned value as isolation on writes it (whatever `direct` says), or
    // for "NO_PROXY"/"no_proxy" also the legacy "localhost,127.0.0.1,::1"
    // that earlier versions wrote.
    bool owned_value_known(std::string_view key, std::string_view value) const;
};

namespace managed {

// The HTTPS origin of Claude's public API: the API base when none is given.
inline constexpr std::string_view kDefaultApiBase = "https://api.anthropic.com";

// The twelve managed env keys, in the order every check visits them.
inline constexpr std::array<std::string_view, 12> kEnvKeys = {
    "HTTP_PROXY",         "HTTPS_PROXY",
    "http_proxy",         "https_proxy",
    "NO_PROXY",           "no_proxy",
    "CLAUDE_CODE_PROXY_RESOLVES_HOSTS", "ANTHROPIC_BASE_URL",
    "NODE_USE_ENV_PROXY", "CLAUDE_CODE_SHELL_PREFIX",
    "CLAUDE_CODE_PROCESS_WRAPPER",      "BROWSER",
};

// Source files Claude Code reads besides the fragments folder.
std::filesystem::path managed_settings_file();  // .../ClaudeCode/managed-settings.json
std::filesystem::path managed_preferences_file();  // .../com.anthropic.claudecode.plist

// The entries of the fragments folder Claude Code reads, in the order it
// merges them over "managed-settings.json": `is_fragment_name`
// (core/managed_folder.hpp, which the app's check-up lists the folder with
// too), in byte order. Anything else there Claude Code never opens, and
// neither does any reader of that folder here.
std::vector<std::filesystem::path> fragment_files(const Sys& sys);

// Claude Code takes its whole managed policy from the first source that holds
// any key, and a configuration profile ranks above the files: a profile with
// a key leaves the fragment's `permissions` (and on older Claude Code its
// `env`) unread. Claude stays fenced but cannot reach the engine.
inline constexpr std::string_view kProfileOverrides = "CODE_MANAGED_PROFILE_OVERRIDES";
// The profile's path when it holds a key; nothing when it is absent, empty
// or no dictionary Claude Code could read.
std::optional<std::filesystem::path> overriding_profile(Sys& sys);

// The six protection deny rules, in their fixed order.
const std::array<std::string, 6>& deny_rules();
// Deny rules of earlier versions: never kept, and their presence is a finding.
bool is_retired_deny_rule(std::string_view rule);

// A string's text, "true"/"false", a number as written in JSON; nothing for
// null, arrays and objects.
std::optional<std::string> as_str(const nlohmann::json& value);

// An object with only `enabled` false, or `enabled` true with
// `allowUnsandboxedCommands` false and the integer `network.httpProxyPort`
// equal to the port.
bool sandbox_is_ours(const nlohmann::json& sandbox, std::uint16_t port);

// The fragment to write from the current one (or none): owned env values set
// (the keys left out while `direct` removed), retired entries removed, deny
// rules rebuilt; every other member kept.
// "CODE_MANAGED_FILE_UNSAFE" when the fragment is no object,
// "CODE_MANAGED_ENV_NOT_DICTIONARY" when its `env` is no object.
Result<nlohmann::json, Fail> merge(const std::optional<nlohmann::json>& existing,
                                   const ManagedValues& values);

// Pretty JSON (two spaces, keys in byte order, non-ASCII as is) and one
// newline. "CODE_MANAGED_WRITE_FAILED" when the value cannot be written.
Result<std::string, Fail> fragment_bytes(const nlohmann::json& fragment);

// One JSON object from a settings file (a property list, XML or binary, when
// the name ends in ".plist"); every failure is "CODE_MANAGED_FILE_UNSAFE".
Result<nlohmann::json, Fail> read_settings_file(Sys& sys, const std::filesystem::path& path);

// "code-managed.installed.sha256" and "code-managed.api-base" in the state folder.
std::filesystem::path hash_record(const Layout& layout);
std::filesystem::path api_base_record(const Layout& layout);

// Merges and writes the fragment, its hash record and the API base used;
// refuses with "CODE_MANAGED_CONCURRENT_MODIFICATION" when the fragment no
// longer matches the record. Returns the object written.
Result<nlohmann::json, Fail> write_fragment(Sys& sys, const Layout& layout, const ManagedValues& values);

// Seven checks, the first finding wins ("CODE_MANAGED_POLICY_NOT_EFFECTIVE").
Result<void, Fail> verify(const nlohmann::json& settings, const ManagedValues& values);

// Takes this system's entries out of the fragment (the file goes when nothing
// else is left) and removes both records.
Result<void, Fail> remove_fragment(Sys& sys, const Layout& layout, const ManagedValues& values);

// The API base the last write used; the default when none is recorded.
std::string recorded_api_base(const Sys& sys, const Layout& layout);

// Reads every other managed source in order and fails at the first conflict;
// the warnings ("CODE_MANAGED_PROFILE_OVERRIDES", "V5_FRAGMENT_PRESENT:{name}")
// otherwise.
Result<std::vector<std::string>, Fail> check_conflicts(Sys& sys, const Layout& layout,
                                                       const ManagedValues& values);

}  // namespace managed

}  // namespace vorlo
