// What counts as this system's own in Claude Code's managed settings, and the
// merge that turns the current fragment into the one to write.
#include <algorithm>
#include <set>

#include "daemon-macos/claude/managed.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kNoProxy = "localhost,127.0.0.1,::1,.local";
constexpr std::string_view kLegacyNoProxy = "localhost,127.0.0.1,::1";

enum class Owned { Proxy, NoProxy, One, ApiBase, Sarkel, Dormit, Quillet };

struct EnvRow {
    std::string_view key;
    Owned value;
    // Meaningful only with the engine as Claude's proxy: left out while
    // isolation is off, so that Claude then really connects directly.
    bool through_engine = false;
};

constexpr std::array<EnvRow, 12> kEnvRows = {{
    {"HTTP_PROXY", Owned::Proxy, true},
    {"HTTPS_PROXY", Owned::Proxy, true},
    {"http_proxy", Owned::Proxy, true},
    {"https_proxy", Owned::Proxy, true},
    {"NO_PROXY", Owned::NoProxy},
    {"no_proxy", Owned::NoProxy},
    {"CLAUDE_CODE_PROXY_RESOLVES_HOSTS", Owned::One, true},
    {"ANTHROPIC_BASE_URL", Owned::ApiBase},
    {"NODE_USE_ENV_PROXY", Owned::One},
    {"CLAUDE_CODE_SHELL_PREFIX", Owned::Sarkel},
    {"CLAUDE_CODE_PROCESS_WRAPPER", Owned::Dormit},
    {"BROWSER", Owned::Quillet},
}};

constexpr bool rows_match_keys() {
    for (size_t i = 0; i < kEnvRows.size(); ++i)
        if (kEnvRows[i].key != managed::kEnvKeys[i]) return false;
    return true;
}
static_assert(rows_match_keys(), "one owned value per managed env key, in key order");

struct RetiredEnv {
    std::string_view key;
    std::string_view value;
};

constexpr std::array<RetiredEnv, 8> kRetiredEnv = {{
    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    {"DISABLE_TELEMETRY", "1"},
    {"DISABLE_ERROR_REPORTING", "1"},
    {"DISABLE_FEEDBACK_COMMAND", "1"},
    {"CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "1"},
    {"ANTHROPIC_API_KEY", ""},
    {"ANTHROPIC_AUTH_TOKEN", ""},
    {"CLAUDE_CODE_SUBPROCESS_ENV_SCRUB", "1"},
}};

constexpr std::array<std::string_view, 31> kRetiredDeny = {
    "Bash(docker *)",
    "Bash(docker)",
    "Bash(podman *)",
    "Bash(podman)",
    "Bash(crontab *)",
    "Bash(at *)",
    "Bash(ping *)",
    "Bash(ping)",
    "Bash(ping6 *)",
    "Bash(traceroute *)",
    "Edit(~/.claude/settings.local.json)",
    "Edit(~/.claude/CLAUDE.md)",
    "Edit(**/.claude/settings.json)",
    "Edit(**/.claude/settings.local.json)",
    "Edit(**/.mcp.json)",
    "Edit(~/.ssh/**)",
    "Edit(~/.local/bin/**)",
    "Edit(~/.zshrc)",
    "Edit(~/.zprofile)",
    "Edit(~/.zshenv)",
    "Edit(~/.bashrc)",
    "Edit(~/.bash_profile)",
    "Edit(~/.profile)",
    "Bash(osascript *)",
    "Bash(launchctl *)",
    "Bash(open -a *)",
    "Bash(open -b *)",
    "Edit(~/.claude/settings.json)",
    "Edit(~/.claude.json)",
    "Read(//Library/Application Support/ClaudeCode/**)",
    "Edit(~/Library/LaunchAgents/**)",
};

// Where the desktop app keeps its data and its login item, below the home.
constexpr std::string_view kAppDataDir = "Library/Application Support/app.brenmoor.desktop";
constexpr std::string_view kLoginItem = "Library/LaunchAgents/app.brenmoor.desktop.plist";

std::string tool_path(const fs::path& dir, std::string_view name) {
    return path_text(dir / std::string(name));
}

bool is_string(const json& v, std::string_view text) {
    return v.is_string() && v.get_ref<const std::string&>() == text;
}

}  // namespace

std::optional<std::string> ManagedValues::owned_value(std::string_view key) const {
    for (const auto& row : kEnvRows) {
        if (row.key != key) continue;
        if (direct && row.through_engine) return std::nullopt;
        switch (row.value) {
            case Owned::Proxy: return "http://127.0.0.1:" + std::to_string(port);
            case Owned::NoProxy: return std::string(kNoProxy);
            case Owned::One: return std::string("1");
            case Owned::ApiBase: return api_base;
            case Owned::Sarkel: return tool_path(libexec_dir, "sarkel");
            case Owned::Dormit: return tool_path(libexec_dir, "dormit");
            case Owned::Quillet: return tool_path(libexec_dir, "quillet");
        }
    }
    return std::nullopt;
}

bool ManagedValues::owned_value_known(std::string_view key, std::string_view value) const {
    // The engine's values are this system's own whether or not they are in
    // effect now.
    ManagedValues through = *this;
    through.direct = false;
    if (auto owned = through.owned_value(key); owned && *owned == value) return true;
    return (key == "NO_PROXY" || key == "no_proxy") && value == kLegacyNoProxy;
}

namespace managed {

fs::path managed_settings_file() {
    return fs::path("/Library/Application Support/ClaudeCode") / "managed-settings.json";
}

fs::path managed_preferences_file() {
    return fs::path("/Library/Managed Preferences") / "com.anthropic.claudecode.plist";
}

const std::array<std::string, 6>& deny_rules() {
    static const std::array<std::string, 6> rules = {
        "Read(~/.claude/.credentials.json)",
        "Read(~/.claude/.device-keys.json)",
        "Read(//Library/Application Support/Brenmoor/**)",
        "Edit(//Library/Application Support/Brenmoor/**)",
        "Edit(~/" + std::string(kAppDataDir) + "/**)",
        "Edit(~/" + std::string(kLoginItem) + ")",
    };
    return rules;
}

bool is_retired_deny_rule(std::string_view rule) {
    return std::find(kRetiredDeny.begin(), kRetiredDeny.end(), rule) != kRetiredDeny.end();
}

std::optional<std::string> as_str(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

bool sandbox_is_ours(const json& sandbox, std::uint16_t port) {
    if (!sandbox.is_object()) return false;
    auto enabled = sandbox.find("enabled");
    if (sandbox.size() == 1 && enabled != sandbox.end() && *enabled == false) return true;
    if (enabled == sandbox.end() || !enabled->is_boolean() || !enabled->get<bool>()) return false;
    auto unsandboxed = sandbox.find("allowUnsandboxedCommands");
    if (unsandboxed == sandbox.end() || !unsandboxed->is_boolean() || unsandboxed->get<bool>()) return false;
    auto network = sandbox.find("network");
    if (network == sandbox.end() || !network->is_object()) return false;
    auto p = network->find("httpProxyPort");
    if (p == network->end()) return false;
    // A fraction (47738.0) or a string is not the port, however it reads.
    if (p->is_number_unsigned()) return p->get<std::uint64_t>() == port;
    if (p->is_number_integer()) return p->get<std::int64_t>() == port;
    return false;
}

Result<json, Fail> merge(const std::optional<json>& existing, const ManagedValues& values) {
    json out = json::object();
    if (existing) {
        if (!existing->is_object()) return unexpected(Fail("CODE_MANAGED_FILE_UNSAFE", "fragment is not a JSON object"));
        out = *existing;
    }

    if (!out.contains("env")) out["env"] = json::object();
    json& env = out["env"];
    if (!env.is_object()) return unexpected(Fail("CODE_MANAGED_ENV_NOT_DICTIONARY", "env"));
    for (auto key : kEnvKeys) {
        if (auto owned = values.owned_value(key))
            env[std::string(key)] = std::move(*owned);
        else
            env.erase(std::string(key));
    }
    for (const auto& r : kRetiredEnv) {
        auto it = env.find(std::string(r.key));
        if (it != env.end() && as_str(*it) == std::optional<std::string>(std::string(r.value))) env.erase(it);
    }

    json& permissions = out["permissions"];
    if (!permissions.is_object()) permissions = json::object();

    if (auto it = permissions.find("disableBypassPermissionsMode");
        it != permissions.end() && is_string(*it, "disable"))
        permissions.erase(it);

    if (auto it = permissions.find("additionalDirectories"); it != permissions.end() && it->is_array()) {
        json kept = json::array();
        for (const auto& d : *it)
            if (!is_string(d, "~/")) kept.push_back(d);
        if (kept.empty())
            permissions.erase(it);
        else
            *it = std::move(kept);
    }

    json deny = json::array();
    std::set<std::string> placed;
    for (const auto& rule : deny_rules()) {
        deny.push_back(rule);
        placed.insert(rule);
    }
    if (auto it = permissions.find("deny"); it != permissions.end() && it->is_array()) {
        for (const auto& d : *it) {
            if (!d.is_string()) continue;
            const auto& s = d.get_ref<const std::string&>();
            if (is_retired_deny_rule(s) || !placed.insert(s).second) continue;
            deny.push_back(s);
        }
    }
    permissions["deny"] = std::move(deny);

    if (auto it = out.find("sandbox"); it != out.end() && sandbox_is_ours(*it, values.port)) out.erase(it);
    if (auto it = out.find("disableRemoteControl"); it != out.end() && *it == true) out.erase(it);
    if (auto it = out.find("remoteControlAtStartup"); it != out.end() && *it == false) out.erase(it);
    return out;
}

Result<std::string, Fail> fragment_bytes(const json& fragment) {
    // nlohmann reports a string that is not UTF-8 by throwing; that is the
    // only way this can fail.
    try {
        return fragment.dump(2, ' ', false) + "\n";
    } catch (const json::exception& e) {
        return unexpected(Fail("CODE_MANAGED_WRITE_FAILED", e.what()));
    }
}

}  // namespace managed

}  // namespace vorlo
