// The other managed-settings sources of Claude Code, checked before install
// for anything that would override the fragment.
#include "core/health_text.hpp"
#include "core/managed_folder.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "exit/identity_checks.hpp"

namespace vorlo::managed {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Goes through the settings sources that stand beside our fragment and stops at the first one that
// would override it. check_conflicts gathers the paths, skips absent ones and our own, reads the
// rest and hands each document to judge, whose first failure ends the whole check. Warnings reach
// the caller only when no source fails. overriding_profile puts a smaller question to the
// preferences file alone, with the same holds_policy test.
constexpr std::array<std::string_view, 6> kProviderKeys = {
    "ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN",    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",  "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CODE_USE_ANTHROPIC_AWS",
};

constexpr std::string_view kEarlierPrefix = "zz-";
constexpr std::string_view kEarlierSuffix = "-remote-control.json";

// "zz-{device id}-remote-control.json": the fragment of the maker's earlier
// product, reported but never read.
bool earlier_product_fragment(std::string_view name) {
    // Prefix and suffix may share a dash: "zz-remote-control.json" has 22 characters and passes
    // both tests below, though the two need 3 + 20. Without this check the length 22 - 3 - 20
    // would wrap round to a huge number.
    if (name.size() < kEarlierPrefix.size() + kEarlierSuffix.size()) return false;
    if (!name.starts_with(kEarlierPrefix) || !name.ends_with(kEarlierSuffix)) return false;
    auto id = name.substr(kEarlierPrefix.size(), name.size() - kEarlierPrefix.size() - kEarlierSuffix.size());
    return identity::device_id_valid(id);
}

std::optional<std::string> member_text(const json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::nullopt;
    return as_str(*it);
}

// A proxy or API address may carry a user and password; the refusal text
// ends up in reports the app shows, so the password is masked there.
std::string shown_value(const std::string& value) {
    if (value.find('@') == std::string::npos) return value;
    return health::mask_url(value);
}

// Any member counts: Claude Code reads the profile's keys as settings.
bool holds_policy(const json& settings) { return settings.is_object() && !settings.empty(); }

Result<void, Fail> judge(const json& doc, const std::string& name, const ManagedValues& values) {
    // Its presence alone refuses, even as null or empty; the helper and provider keys below refuse
    // only with non-empty text.
    if (doc.contains("policyHelper")) return unexpected(Fail("CODE_MANAGED_DYNAMIC_POLICY_UNVERIFIED", name));
    if (auto t = member_text(doc, "apiKeyHelper"); t && !t->empty())
        return unexpected(Fail("CODE_MANAGED_CREDENTIAL_HELPER_PRESENT", name));

    static const json kNoEnv = json::object();
    auto env_it = doc.find("env");
    // Both arms are lvalues, so env refers to the document's member or to the shared empty object,
    // with no copy made.
    const json& env = env_it != doc.end() ? *env_it : kNoEnv;
    if (auto t = member_text(env, "CLAUDE_CONFIG_DIR"); t && !t->empty())
        return unexpected(Fail("CLAUDE_CONFIG_DIR_UNSUPPORTED", name));
    for (auto key : kEnvKeys) {
        auto t = member_text(env, key);
        if (t && !values.owned_value_known(key, *t))
            return unexpected(Fail("CODE_MANAGED_ENV_CONFLICT",
                                   name + ": env." + std::string(key) + " = " + shown_value(*t)));
    }
    // Only the key's name goes into this refusal, not its value, since these members can hold
    // credentials.
    for (auto key : kProviderKeys)
        if (auto t = member_text(env, key); t && !t->empty())
            return unexpected(Fail("CODE_MANAGED_PROVIDER_OVERRIDE_PRESENT", name + ": env." + std::string(key)));
    return {};
}

}  // namespace

std::vector<fs::path> fragment_files(const Sys& sys) {
    std::vector<fs::path> out;
    for (auto& entry : sys.list_dir(Layout::code_managed_dir())) {
        if (!is_fragment_name(entry.filename().native())) continue;
        out.push_back(std::move(entry));
    }
    return out;  // list_dir sorts by bytes
}

std::optional<fs::path> overriding_profile(Sys& sys) {
    const fs::path profile = managed_preferences_file();
    if (!sys.exists(profile)) return std::nullopt;
    // An unreadable profile counts as none here; check_conflicts passes the same read error on as
    // a failure.
    auto doc = read_settings_file(sys, profile);
    if (!doc || !holds_policy(*doc)) return std::nullopt;
    return profile;
}

Result<std::vector<std::string>, Fail> check_conflicts(Sys& sys, const Layout&, const ManagedValues& values) {
    std::vector<fs::path> sources = {managed_settings_file(), managed_preferences_file()};
    for (auto& entry : fragment_files(sys)) sources.push_back(std::move(entry));

    std::vector<std::string> warnings;
    for (const auto& path : sources) {
        if (!sys.exists(path)) continue;
        if (path == Layout::fragment()) continue;  // our own is never a conflict
        const std::string name = path_text(path.filename());
        // Tested before the read, so a damaged file of this kind gives a warning and cannot stop
        // the check.
        if (earlier_product_fragment(name)) {
            warnings.push_back("V5_FRAGMENT_PRESENT:" + name);
            continue;
        }
        VORLO_TRY(const nlohmann::json doc, read_settings_file(sys, path));
        VORLO_TRY_VOID(judge(doc, name, values));
        // Reached only by a profile that judge let through: any key in it still earns a warning.
        if (path == managed_preferences_file() && holds_policy(doc))
            warnings.emplace_back(kProfileOverrides);
    }
    return warnings;
}

}  // namespace vorlo::managed
