// The configuration scan's driver and its Claude settings steps: leftovers,
// the configuration folder, user, project and managed settings, the account
// and the editors' settings.
#include <algorithm>
#include <iterator>
#include <system_error>

#include "backend/config_scan.hpp"
#include "backend/shell_scan.hpp"
#include "base/fail.hpp"
#include "base/jsonc.hpp"
#include "base/text.hpp"
#include "core/health_text.hpp"
#include "core/managed_folder.hpp"
#include "os/dir_walk.hpp"
#include "os/parallel.hpp"
#include "scan_steps.hpp"

namespace vorlo::health_scan {

namespace fs = std::filesystem;

namespace {

// Row under which the settings files here are read and reported; the account file goes under
// Credentials instead.
constexpr auto kLayerRow = HealthRowId::Coexistence;

// Null when `v` is no object or lacks the key, so lookups chain without checks of their own. A key
// holding JSON null still gives a pointer, so callers test the type. The pointer is into `v` and
// lasts only as long as `v` does.
const nlohmann::json* member(const nlohmann::json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Plans a Normal clean and turns its targets into findings; nothing is removed here. `listed` is
// handed to the planner and used again by launch_agents.
std::vector<ResidueItem> residue(const ScanContext& ctx, FolderNames& listed) {
    auto roots = Roots::of_path(ctx.home);
    ScanSpec spec;
    spec.platform = Platform::Macos;
    spec.mode = CleanMode::Normal;
    std::vector<ResidueItem> found;
    for (const auto& t : clean::plan(roots, spec, listed).targets) {
        if (auto item = residue_item(t, roots)) found.push_back(std::move(*item));
    }
    return found;
}

// CLAUDE_CONFIG_DIR of the process, else of the shell files, else ~/.claude.
void config_folder(const ScanContext& ctx, ConfigFindings& f) {
    // The process's own value wins; otherwise the first ConfigFolder entry in network_settings
    // counts, so the shell files must have been read before this runs.
    std::optional<std::string> named = ctx.config_dir_env;
    if (!named) {
        for (const auto& s : f.network_settings) {
            if (s.kind == SettingKind::ConfigFolder) {
                named = s.value;
                break;
            }
        }
    }
    // A leading "~" is expanded by hand because fs::path treats it as an ordinary name.
    const fs::path fallback = ctx.home / ".claude";
    if (!named) {
        f.config_dir = fallback;
    } else if (*named == "~") {
        f.config_dir = ctx.home;
    } else if (named->starts_with("~/")) {
        // Both characters of "~/" are cut: "~/work" becomes home / "work". Cutting only the "~"
        // would leave "/work", and joining an absolute path drops the home folder.
        f.config_dir = ctx.home / named->substr(2);
    } else {
        f.config_dir = *named;
    }
    // Only a folder that differs from the default is a layer; a variable that names ~/.claude
    // itself changes nothing and adds no row.
    if (!same_path(f.config_dir, fallback))
        f.settings_layers.push_back({path_text(f.config_dir), {"CLAUDE_CONFIG_DIR"}, SettingsLayerKind::ConfigFolder});
}

// "a***@example.com": the first character and the domain.
std::string mask_email(const std::string& address) {
    auto at = address.find('@');
    if (at == std::string::npos) return health::mask_secret(address);
    // Counts the bytes of the first character, not just one: UTF-8 continuation bytes (10xxxxxx)
    // are taken along, so a two-byte letter gives 2 and is not cut in half. With nothing before
    // the "@" it stays 0, and "@example.com" becomes "***@example.com".
    std::size_t first = 0;
    if (at > 0) {
        first = 1;
        while (first < at && (static_cast<unsigned char>(address[first]) & 0xc0) == 0x80) ++first;
    }
    return address.substr(0, first) + "***@" + address.substr(at + 1);
}

// The env variables of interest of each MCP server.
std::vector<std::string> mcp_keys(ConfigFindings& f, const std::string& file, const nlohmann::json& value) {
    // Only names env_kind knows are kept. For a server "db" with HTTPS_PROXY, the returned key is
    // "db.env.HTTPS_PROXY", while the network setting is labelled with "mcpServers." in front.
    std::vector<std::string> keys;
    const auto* servers = member(value, "mcpServers");
    if (!servers || !servers->is_object()) return keys;
    for (const auto& [server, config] : servers->items()) {
        const auto* env = member(config, "env");
        if (!env || !env->is_object()) continue;
        for (const auto& [name, v] : env->items()) {
            auto kind = env_kind(name);
            if (!kind) continue;
            // Listed before the value's type is looked at: a number or null still shows as a key
            // but gives no network setting.
            keys.push_back(server + ".env." + name);
            if (v.is_string())
                push_setting(f.network_settings, SettingSource::ProjectClaudeFiles, *kind,
                             "mcpServers." + server + ".env." + name, file, std::nullopt,
                             v.get_ref<const std::string&>(), false);
        }
    }
    return keys;
}

// Adds a layer for each of the project's files that could be read, in the order of the table, and
// puts their variables into network_settings.
void project_files(const fs::path& project, ConfigFindings& f) {
    struct File {
        const char* rel;
        SettingsLayerKind kind;
    };
    static constexpr File files[] = {
        {".claude/settings.local.json", SettingsLayerKind::ProjectLocal},
        {".claude/settings.json", SettingsLayerKind::Project},
        {".mcp.json", SettingsLayerKind::ProjectMcp},
    };
    for (const auto& pf : files) {
        const auto path = project / pf.rel;
        auto text = read_capped(f, kLayerRow, path, kJsonCap);
        if (!text) continue;
        const std::string file = path_text(path);
        std::vector<std::string> keys;
        // Text that does not parse leaves `keys` empty, and the layer is still added below: the
        // file is there even if its content cannot be told.
        if (auto v = parse_json_lenient(*text)) {
            keys = pf.kind == SettingsLayerKind::ProjectMcp
                       ? mcp_keys(f, file, *v)
                       : settings_keys(f, SettingSource::ProjectClaudeFiles, file, *v);
        }
        f.settings_layers.push_back({file, std::move(keys), pf.kind});
    }
}

// Reads from f.config_dir, so config_folder must have run first.
void user_settings(ConfigFindings& f) {
    const auto path = f.config_dir / "settings.json";
    auto text = read_capped(f, kLayerRow, path, kJsonCap);
    if (!text) return;
    const std::string file = path_text(path);
    std::vector<std::string> keys;
    if (auto v = parse_json_lenient(*text)) keys = settings_keys(f, SettingSource::UserClaudeSettings, file, *v);
    f.settings_layers.push_back({file, std::move(keys), SettingsLayerKind::User});
}

// Takes two things from one file: the signed-in account, and the list of projects whose own
// settings files are then read.
void account_and_projects(const ScanContext& ctx, ConfigFindings& f) {
    const auto path = ctx.home / ".claude.json";
    auto text = read_capped(f, HealthRowId::Credentials, path, kJsonCap);
    if (!text) return;
    auto v = parse_json_lenient(*text);
    if (!v) {
        // This file adds no settings layer, so without this entry a broken one would leave no
        // trace in the findings.
        f.not_observable.push_back({path_text(path) + " (json)", HealthRowId::Credentials});
        return;
    }
    if (const auto* account = member(*v, "oauthAccount"); account && account->is_object()) {
        const auto* email = member(*account, "emailAddress");
        // The address is masked before it is stored. An account without a string address is still
        // reported, under the plain name "oauthAccount".
        f.credential_extras.account =
            email && email->is_string() ? mask_email(email->get_ref<const std::string&>()) : "oauthAccount";
        f.credential_extras.account_file = path_text(path);
    }
    if (const auto* projects = member(*v, "projects"); projects && projects->is_object()) {
        for (const auto& project : project_dirs(*projects, ctx.home)) project_files(project, f);
    }
}

void managed_settings(const ScanContext& ctx, ConfigFindings& f) {
    // The main file goes first and the fragments follow in the order fragment_names returns; the
    // layers are pushed in that same order.
    std::vector<fs::path> files = {ctx.managed_dir / "managed-settings.json"};
    // The fragments as Claude Code (and the daemon) list them: no hidden
    // ".x.json" an editor or a copy left there.
    const fs::path folder = ctx.managed_dir / "managed-settings.d";
    // A folder that cannot be listed, such as one that does not exist, leaves just the main file
    // to read.
    if (auto entries = os::folder_entries(folder, true)) {
        std::vector<std::string> names;
        for (auto& e : *entries) names.push_back(std::move(e.name));
        for (const auto& name : managed::fragment_names(std::move(names))) files.push_back(folder / name);
    }
    for (const auto& path : files) {
        auto text = read_capped(f, kLayerRow, path, kJsonCap);
        if (!text) continue;
        const std::string file = path_text(path);
        std::vector<std::string> keys;
        if (auto v = parse_json_lenient(*text)) keys = settings_keys(f, SettingSource::Managed, file, *v);
        f.settings_layers.push_back({file, std::move(keys), SettingsLayerKind::Managed});
    }
}

// An editor's environment entries: [{"name", "value"}] or {"NAME": "value"}.
void editor_env(ConfigFindings& f, const std::string& file, const std::string& key, const nlohmann::json& v) {
    // Both forms end here: names env_kind does not know are dropped, and the rest are labelled
    // with the settings key, as in "claudeCode.environmentVariables.HTTPS_PROXY".
    auto push = [&](const std::string& name, const std::string& value) {
        if (auto kind = env_kind(name))
            push_setting(f.network_settings, SettingSource::EditorSettings, *kind, key + "." + name, file,
                         std::nullopt, value, false);
    };
    if (v.is_array()) {
        for (const auto& e : v) {
            // An element that is no object gives null for both lookups and is skipped, like one
            // whose name or value is not a string.
            const auto* name = member(e, "name");
            const auto* value = member(e, "value");
            if (name && name->is_string() && value && value->is_string())
                push(name->get_ref<const std::string&>(), value->get_ref<const std::string&>());
        }
    } else if (v.is_object()) {
        for (const auto& [name, value] : v.items()) {
            if (value.is_string()) push(name, value.get_ref<const std::string&>());
        }
    }
}

// A file that is no JSON object still shows its "http.proxy" lines.
void editor_lines(ConfigFindings& f, const std::string& file, std::string_view text) {
    // The closing quote is part of the search, so "http.proxyStrictSSL" does not match.
    constexpr std::string_view key = "\"http.proxy\"";
    std::uint32_t number = 0;
    for (auto line : text::lines(text)) {
        // Counted before any line is skipped, so numbers start at 1 and match the file.
        ++number;
        auto at = line.find(key);
        if (at == std::string_view::npos) continue;
        auto quote = line.find('"', at + key.size());
        if (quote == std::string_view::npos) continue;
        auto rest = line.substr(quote + 1);
        push_setting(f.network_settings, SettingSource::EditorSettings, SettingKind::Proxy, "http.proxy", file, number,
                     rest.substr(0, rest.find('"')), false);
    }
}

// The editor's settings read as the daemon's editor edit reads them: each
// name resolved through the editor's settings tree, so the object form
// ("claudeCode": {"environmentVariables": ...}) counts as the dotted one,
// and a key the editor does not read (replaced by an object after it) does
// not.
void editors(const ScanContext& ctx, ConfigFindings& f) {
    static constexpr const char* kEditors[] = {"Code", "Code - Insiders", "Cursor", "Windsurf"};
    static constexpr std::string_view kPrefixes[] = {"claudeCode", "claude-code", "anthropic"};
    constexpr std::string_view kProxy = "http.proxy";
    for (const char* editor : kEditors) {
        const auto path = ctx.home / "Library/Application Support" / editor / "User/settings.json";
        auto text = read_capped(f, kLayerRow, path, kJsonCap);
        if (!text) continue;
        const std::string file = path_text(path);
        const auto top = jsonc::read(*text);
        if (top && top->kind == jsonc::Kind::None) continue;  // only comments: no settings, as the editor reads it
        if (!top || top->kind != jsonc::Kind::Object) {
            editor_lines(f, file, *text);
            f.not_observable.push_back({file + " (json)", kLayerRow});
            continue;
        }
        // The proxy name is looked up whatever the file holds; the loop below adds the extension
        // keys actually present.
        std::vector<std::string> names = {std::string(kProxy)};
        for (const auto& m : top->members) {
            for (auto prefix : kPrefixes) {
                // The dot must follow the prefix directly: "claudeCode.env" is taken,
                // "claudeCodeX.env" is not. The size test comes first so that the index stays
                // within the key.
                if (m.key.size() > prefix.size() && m.key.starts_with(prefix) && m.key[prefix.size()] == '.') {
                    names.push_back(m.key);
                } else if (m.key == prefix && m.value.kind == jsonc::Kind::Object) {
                    // The object form is flattened by one level: {"claudeCode": {"env": ...}}
                    // gives "claudeCode.env", the same name as the dotted form.
                    for (const auto& inner : m.value.members) names.push_back(m.key + "." + inner.key);
                }
            }
        }
        // A name written in both forms is collected twice, and std::unique drops only neighbours,
        // so the sort has to come first.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::vector<std::string> keys;
        const jsonc::Settings tree(*top);
        for (const auto& name : names) {
            const jsonc::Setting s = tree.at(name);
            if (s.state == jsonc::Setting::State::Absent) continue;
            // A state that is neither Absent nor Value leaves `v` null: the name is still listed
            // as a key, but no content is read from it.
            const jsonc::Value* v = s.state == jsonc::Setting::State::Value ? s.value : nullptr;
            // The proxy is a network setting, not a Claude key. It never enters `keys`, so an
            // editor with only a proxy gets no layer.
            if (name == kProxy) {
                if (v && v->kind == jsonc::Kind::String)
                    push_setting(f.network_settings, SettingSource::EditorSettings, SettingKind::Proxy, name, file,
                                 std::nullopt, v->text, false);
                continue;
            }
            keys.push_back(name);
            if (v && (name.ends_with("environmentVariables") || name.ends_with("env")))
                editor_env(f, file, name, to_json(*v, *text));
        }
        if (keys.empty()) continue;
        f.settings_layers.push_back({file, std::move(keys), SettingsLayerKind::Editor});
    }
}

}  // namespace

// Shared by user, project and managed settings; `source` tells them apart in network_settings. The
// result holds names only, and anything but a JSON object gives an empty list.
std::vector<std::string> settings_keys(ConfigFindings& f, SettingSource source, const std::string& file,
                                       const nlohmann::json& value) {
    std::vector<std::string> keys;
    if (!value.is_object()) return keys;
    if (const auto* env = member(value, "env"); env && env->is_object()) {
        for (const auto& [name, v] : env->items()) {
            auto kind = env_kind(name);
            if (!kind) continue;
            keys.push_back("env." + name);
            if (v.is_string())
                push_setting(f.network_settings, source, *kind, "env." + name, file, std::nullopt,
                             v.get_ref<const std::string&>(), false);
        }
    }
    for (const char* key : {"apiKeyHelper", "forceLoginMethod", "forceLoginOrgUUID"}) {
        // An explicit null counts as not set. Only the name is kept, not the value.
        if (const auto* v = member(value, key); v && !v->is_null()) keys.emplace_back(key);
    }
    return keys;
}

std::optional<ResidueItem> residue_item(const Target& target, const Roots& roots) {
    // The "/" keeps a sibling out: with home "Users/a", the path "Users/ab/x" does not match. An
    // empty home_rel lets every target through.
    if (!roots.home_rel.empty() && !target.path.starts_with(roots.home_rel + "/")) return std::nullopt;
    // Rows of this product's own installs carry ".vastel." in their id; the
    // rest belong to the maker's earlier product.
    const bool ours = target.rule.find(".vastel.") != std::string::npos;
    return ResidueItem{path_text(roots.root / target.path), ours ? "brenmoor" : "v5"};
}

// Picks from the keys of "projects" the absolute paths that still exist; the values are not used.
std::vector<fs::path> project_dirs(const nlohmann::json& projects, const fs::path& home) {
    std::vector<fs::path> out;
    if (!projects.is_object()) return out;
    for (const auto& [key, value] : projects.items()) {
        if (!key.starts_with('/')) continue;
        std::error_code ec;
        // The error_code form does not throw: a path that cannot be checked counts as absent. The
        // home folder is left out because its .claude/settings.json is by default the user's own
        // file, which user_settings reads.
        if (!fs::exists(key, ec) || same_path(key, home)) continue;
        out.emplace_back(key);
    }
    return out;
}

// Runs the steps in a fixed order over one ConfigFindings, since later steps use what earlier ones
// stored there.
ConfigFindings scan_configs(const ScanContext& ctx) {
    ConfigFindings f;
    // The planner and the launch agents' step look in some of the same
    // folders: each is listed once.
    FolderNames listed;
    // The leftovers' planner mostly lists folders, on one thread; the shell
    // files' step neither reads nor writes what it finds, so the two run
    // side by side. Its findings go first, as if it had run first.
    std::vector<ResidueItem> leftovers;
    // The two steps share no data: the first writes `leftovers` and `listed`, the second only `f`.
    // Writing the residue straight into `f` would have both threads changing one object.
    os::run_indexed(2, 1, 1, [&](std::size_t step) {
        if (step == 0) {
            leftovers = residue(ctx, listed);
        } else {
            shell_settings(ctx.home, f);
        }
    });
    f.residue.insert(f.residue.begin(), std::make_move_iterator(leftovers.begin()),
                     std::make_move_iterator(leftovers.end()));
    dev_tool_proxies(ctx, f);
    // Needs the shell files' findings from above and sets the config_dir that user_settings reads
    // next.
    config_folder(ctx, f);
    user_settings(f);
    account_and_projects(ctx, f);
    managed_settings(ctx, f);
    editors(ctx, f);
    hosts_entries(ctx, f);
    // Takes the folder names the planner gathered, so it must come after the parallel part has
    // finished with `listed`.
    launch_agents(ctx, f, listed);
    path_claudes(ctx, f);
    sign_in_state(ctx, f);
    return f;
}

}  // namespace vorlo::health_scan
