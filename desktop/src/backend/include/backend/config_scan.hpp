#pragma once
// The configuration scan: everything in the user's files that steers Claude's
// traffic or says who is signed in, read as text and never changed. Each
// observation becomes a record of the rule library's HealthInput; whatever
// cannot be read becomes a not-observable item in the row it belongs to.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/scan_context.hpp"
#include "core/clean_plan.hpp"
#include "core/health_input.hpp"
#include "os/dir_walk.hpp"
#include "os/fd.hpp"

namespace vorlo::health_scan {

struct ConfigFindings {
    std::vector<NetworkSetting> network_settings;
    std::vector<HostsEntry> hosts_entries;
    std::vector<PathClaude> path_claudes;
    std::vector<LaunchItem> launch_items;
    std::vector<SettingsLayer> settings_layers;
    CredentialExtras credential_extras;
    std::vector<ResidueItem> residue;
    std::vector<NotObservable> not_observable;
    std::filesystem::path config_dir;  // Claude Code's configuration folder
};

// Read caps: shell, tool and property-list files; JSON settings; the hosts
// file.
inline constexpr std::size_t kSmallCap = 10240;
inline constexpr std::size_t kJsonCap = 262144;
inline constexpr std::size_t kHostsCap = 1048576;

// Claude's two web domains and Anthropic's; their subdomains count too.
inline constexpr std::string_view kClaudeDomains[] = {"claude.ai", "claude.com", "anthropic.com"};

// The scan, in order: leftovers, shell files, developer tools, the
// configuration folder, user, project and managed settings, editors, the
// account, hosts, launch agents, Claude on the search path, the keychain.
ConfigFindings scan_configs(const ScanContext& ctx);

// The file's text, at most `cap` bytes, invalid UTF-8 replaced. Nothing for a
// path that does not exist or is no regular file (silently) and for one that
// cannot be read ("{path} ({error kind})" charged to `row`). A longer file
// gives its first `cap` bytes and "{path} (> {cap/1024} KB)".
// `listed` is the type a folder's listing gave the path's entry: a regular
// file there needs no stat before it is read.
std::optional<std::string> read_capped(ConfigFindings& f, HealthRowId row, const std::filesystem::path& path,
                                       std::size_t cap, os::EntryType listed = os::EntryType::Unknown);

// A folder whose entries are read by name: its path as the scan shows it and
// a handle of its own, opened once (-1 when it could not be), so each entry
// is looked up in the folder alone rather than by walking its whole path.
struct ListedFolder {
    explicit ListedFolder(const std::filesystem::path& path);
    // The entry's path: `dir / name`, built as text.
    std::string path_of(const std::string& name) const;

    std::string dir;
    os::Fd fd;
};

// read_capped of the entry `name` of `folder`, whose listing gave it the type
// `listed`: the same text, notes and silences as read_capped of its path.
std::optional<std::string> read_entry(ConfigFindings& f, HealthRowId row, const ListedFolder& folder,
                                      const std::string& name, std::size_t cap, os::EntryType listed);

// Whether `name` (one name, as a listing gives it) has exactly the extension
// `ext` (".plist"), as std::filesystem::path::extension() reads it.
bool has_extension(std::string_view name, std::string_view ext);

// Runs `scan(i, findings)` for every i below `n`, spread over a few threads
// in runs of consecutive indices, each run with findings of its own, then
// appends them to `f` in index order: the same findings, in the same order,
// as one loop over the indices would give. `scan` touches nothing shared
// but what it only reads.
void scan_each(ConfigFindings& f, std::size_t n, const std::function<void(std::size_t, ConfigFindings&)>& scan);

// The text read with base/jsonc, as the editors and the daemon read it: a
// byte-order mark, comments (a line comment ended by any line end), trailing
// commas, the last of repeated keys, a lone surrogate escape as U+FFFD, a
// number past a double's range as an infinity. Nothing for text that is not
// JSONC or holds no value.
std::optional<nlohmann::json> parse_json_lenient(std::string_view text);

// The keys of a Claude settings object that matter: "env.{NAME}" for each
// variable of interest under "env" (pushing the string ones as settings),
// then "apiKeyHelper", "forceLoginMethod" and "forceLoginOrgUUID" when not
// null.
std::vector<std::string> settings_keys(ConfigFindings& f, SettingSource source, const std::string& file,
                                       const nlohmann::json& value);

// A planned cleanup target below the home as a leftover; nothing for targets
// outside it.
std::optional<ResidueItem> residue_item(const Target& target, const Roots& roots);

// The keys of Claude's "projects" object that are absolute, exist and are
// not the home itself.
std::vector<std::filesystem::path> project_dirs(const nlohmann::json& projects, const std::filesystem::path& home);

// The folder's entries whose extension is exactly "json", "plist" or "fish",
// sorted by path. A folder that cannot be listed gives nothing and sets
// `error` when one is given.
std::vector<std::filesystem::path> json_files(const std::filesystem::path& dir, std::error_code* error = nullptr);
std::vector<std::filesystem::path> plist_files(const std::filesystem::path& dir, std::error_code* error = nullptr);
std::vector<std::filesystem::path> fish_files(const std::filesystem::path& dir, std::error_code* error = nullptr);

// Those entries of a folder with the extension `ext` (".fish"), by name, each
// with the type its listing gave, sorted by path.
struct ListedFile {
    std::string name;
    os::EntryType type = os::EntryType::Unknown;
};
std::vector<ListedFile> listed_files(const std::filesystem::path& dir, std::string_view ext,
                                     std::error_code* error = nullptr);

// "_" or an ASCII letter, then "_", letters or digits.
bool is_env_name(std::string_view name);

// The kind of an environment variable the check-up cares about (any case):
// the three proxies, the API base, the API key and token, the configuration
// folder.
std::optional<SettingKind> env_kind(std::string_view name);

// Appends a setting with the value trimmed; an empty value adds nothing.
void push_setting(std::vector<NetworkSetting>& list, SettingSource source, SettingKind kind, std::string key,
                  std::string file, std::optional<std::uint32_t> line, std::string_view value, bool fixable);

}  // namespace vorlo::health_scan
