#pragma once
// What the check-up rules read. An observer (the daemon or the app) fills a
// HealthInput and hands it to health::evaluate; whatever it did not observe
// stays at its empty value, which the rules read as nothing seen.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/records.hpp"
#include "ipc/state.hpp"

namespace vorlo {

// Inclusive bounds; an absent bound does not limit.
struct VersionRange {
    std::optional<std::string> min;
    std::optional<std::string> max;

    static VersionRange exact(std::string_view version);
    // False for a version that does not parse, and for any bound it cannot
    // be compared with.
    bool contains(std::string_view version) const;

    bool operator==(const VersionRange&) const = default;
};

struct KnownBad {
    std::string id;                // compared without regard to ASCII case
    std::vector<EntryKind> kinds;  // empty: every kind
    std::string note_zh;
    std::string note_en;
    std::string date;  // year-month-day
    VersionRange versions;

    bool operator==(const KnownBad&) const = default;
};

struct EntryObservation {
    std::string path;
    std::optional<std::string> version;
    std::optional<std::string> extension_id;
    bool unverified = false;
    std::optional<bool> isolated;  // absent while there is no install to compare with
    EntryKind kind = EntryKind::Native;
};

struct ResidueItem {
    std::string path;
    std::string what;
};

struct FenceObservation {
    std::vector<UnfencedProcess> unfenced;
    std::vector<std::uint16_t> allow_local_ports;
    bool protected_ = false;  // isolation is switched on for this install
    std::optional<bool> rules_present;
    // Editors' settings files that start Claude through a wrapper other than
    // this install's: a Claude opened there runs outside the fence.
    std::vector<std::string> wrapper_conflicts;
};

struct ExitDnsObservation {
    std::vector<std::uint16_t> blocked_ports;
    std::optional<std::string> exit_address;
    bool exit_configured = false;
    std::optional<bool> exit_reachable;
    // The channel answered and refused the credentials (with exit_reachable false).
    bool exit_refused = false;
    std::optional<bool> resolver_seen;  // true: lookups went through the system resolver
};

struct CoexistenceObservation {
    std::vector<std::string> other_apps;
    // A configuration profile that Claude Code takes its managed policy from
    // instead of the managed-settings files this product writes (root's view:
    // only the daemon fills it).
    std::optional<std::string> overriding_profile;
};

// What a setting holds. Other codes (such as 5) are listed without a verdict.
enum class SettingKind : std::uint8_t {
    Proxy = 0,
    ApiBase = 1,
    Key = 2,  // an API key or token
    ConfigFolder = 3,
    PackageSource = 4,  // registry, index or module proxy
};

// Where a setting was found; the rules give meaning to Managed only: the
// product reports such a setting but never changes it.
enum class SettingSource : std::uint8_t {
    ShellStartup = 0,
    DevTool = 1,
    EditorSettings = 2,
    UserClaudeSettings = 3,
    ProjectClaudeFiles = 4,
    Managed = 5,
};

struct NetworkSetting {
    std::string name;
    std::string file;
    std::string value;  // unmasked; the rules mask it before display
    std::optional<std::uint32_t> line;
    bool editable = false;
    SettingKind kind = SettingKind::Proxy;
    SettingSource source = SettingSource::ShellStartup;
};

struct HostsEntry {
    std::string file;
    std::string host;
    std::string ip;
    std::uint32_t line = 0;
};

struct PathClaude {
    std::string path;
    std::string target;  // equal to path when it is no link
    std::optional<std::string> version;
    bool on_path = true;
};

struct LaunchItem {
    std::string path;
    std::vector<std::string> changes;
    bool ours = false;
};

// A code outside these is shown by its number.
enum class SettingsLayerKind : std::uint8_t {
    Managed = 0,
    ProjectLocal = 1,
    Project = 2,
    ProjectMcp = 3,
    User = 4,
    GlobalState = 5,
    ConfigFolder = 6,
    Editor = 7,
};

struct SettingsLayer {
    std::string path;
    std::vector<std::string> keys;
    SettingsLayerKind layer = SettingsLayerKind::Managed;
};

struct CredentialExtras {
    std::vector<std::string> keychain_items;
    std::optional<std::string> account;
    std::optional<std::string> account_file;
    bool signed_in = false;
};

struct NotObservable {
    std::string path;
    HealthRowId row = HealthRowId::Entries;
};

struct HealthInput {
    std::vector<EntryObservation> entries;
    std::vector<ResidueItem> residue;
    FenceObservation fence;
    ExitDnsObservation exit_dns;
    CoexistenceObservation coexistence;
    std::vector<KnownBad> known_bad;
    std::vector<std::uint16_t> engine_ports;
    std::vector<NetworkSetting> network_settings;
    std::vector<HostsEntry> hosts;
    std::vector<PathClaude> path_claudes;
    std::vector<LaunchItem> launch_items;
    std::vector<SettingsLayer> settings_layers;
    CredentialExtras credentials;
    std::vector<NotObservable> not_observable;
    std::optional<std::pair<std::string, std::uint32_t>> credentials_file;  // path, mode
    std::optional<bool> keychain_open;
    std::optional<std::string> home;
    bool full = false;     // carried for the observer; the rules do not read it
    Language lang = Language::ZhCn;  // language of every text of the report

    // Everything empty except the built-in known-bad list, the flag and the
    // language.
    static HealthInput make(bool full, Language lang);
};

namespace health {

// Freshly built on every call.
std::vector<KnownBad> known_bad_builtin();

}  // namespace health

}  // namespace vorlo
