// The scan's steps outside Claude's settings: the hosts file, launch agents,
// the Claude programs on the search path and the keychain.
#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <system_error>

#include "backend/claude_installs.hpp"
#include "backend/health_tools.hpp"
#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "os/error.hpp"
#include "scan_steps.hpp"

namespace vorlo::health_scan {

namespace fs = std::filesystem;

namespace {

// The label prefixes of this product's agents and of its maker's earlier
// product.
constexpr std::string_view kOurAgentPrefixes[] = {"app.brenmoor.", "com.harrowvane."};

constexpr std::string_view kAgentNames[] = {
    "HTTP_PROXY",         "HTTPS_PROXY",          "ALL_PROXY",         "http_proxy",        "https_proxy",
    "all_proxy",          "ANTHROPIC_BASE_URL",   "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "CLAUDE_CONFIG_DIR",
};

constexpr std::string_view kKeychainServices[] = {"Claude Code-credentials", "Claude Safe Storage"};

bool claude_host(std::string_view host) {
    for (auto d : kClaudeDomains) {
        if (host == d) return true;
        if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
    }
    return false;
}

// The variables of interest a launch agent's text sets, in table order: named
// as a plist key, after "setenv " or before "=".
std::vector<std::string> agent_changes(std::string_view text) {
    constexpr std::size_t kNames = std::size(kAgentNames);
    bool hit[kNames] = {};
    auto mark = [&](auto matches) {
        for (std::size_t i = 0; i < kNames; ++i) hit[i] = hit[i] || matches(kAgentNames[i]);
    };
    // One walk over the text per form, each name tried only where a form
    // starts: "<key>NAME</key>", "setenv NAME" and "NAME=".
    constexpr std::string_view kKey = "<key>", kKeyEnd = "</key>", kSetenv = "setenv ";
    for (auto at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
        // No name holds a '<': "NAME</key>" follows exactly when the text up
        // to the next '<' is the name and "</key>" starts there.
        const auto rest = text.substr(at + kKey.size());
        const auto end = rest.find('<');
        if (end == std::string_view::npos || !rest.substr(end).starts_with(kKeyEnd)) continue;
        const auto key = rest.substr(0, end);
        mark([&](std::string_view n) { return key == n; });
    }
    for (auto at = text.find(kSetenv); at != std::string_view::npos; at = text.find(kSetenv, at + 1)) {
        const auto rest = text.substr(at + kSetenv.size());
        mark([&](std::string_view n) { return rest.starts_with(n); });
    }
    for (auto at = text.find('='); at != std::string_view::npos; at = text.find('=', at + 1)) {
        const auto before = text.substr(0, at);
        // The last letter first: most '=' follow none of the names.
        mark([&](std::string_view n) { return at > 0 && before.back() == n.back() && before.ends_with(n); });
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kNames; ++i) {
        if (hit[i]) out.emplace_back(kAgentNames[i]);
    }
    return out;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

void agents_in(const ScanContext& ctx, const fs::path& dir, ConfigFindings& f, FolderNames& listed) {
    constexpr auto row = HealthRowId::FenceAndResidue;
    const auto& entries = listed.of(dir);
    if (!entries) {
        const int err = entries.error().err;
        if (err != ENOENT)
            f.not_observable.push_back({path_text(dir) + " (" + std::string(os::error_kind_text(err)) + ")", row});
        return;
    }
    const auto& types = listed.types_of(dir);
    struct Agent {
        const std::string* name;
        os::EntryType type;
        bool ours;
    };
    // Only names are looked at here; a path is made for an agent when it is
    // read.
    const ListedFolder folder(dir);
    std::vector<Agent> agents;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const std::string& name = (*entries)[i];
        if (!has_extension(name, ".plist")) continue;
        // The prefixes are ASCII: the name's bytes start with one exactly
        // when its text does.
        const bool ours = std::any_of(std::begin(kOurAgentPrefixes), std::end(kOurAgentPrefixes),
                                      [&](std::string_view p) { return name.starts_with(p); });
        // A leftover of ours is listed once, as a leftover.
        if (ours && std::any_of(f.residue.begin(), f.residue.end(),
                                [file = text::utf8_lossy(folder.path_of(name))](const ResidueItem& r) {
                                    return r.path == file;
                                }))
            continue;
        agents.push_back({&name, i < types.size() ? types[i] : os::EntryType::Unknown, ours});
    }
    scan_each(f, agents.size(), [&](std::size_t i, ConfigFindings& found) {
        const Agent& agent = agents[i];
        auto text = read_entry(found, row, folder, *agent.name, kSmallCap, agent.type);
        if (!text) return;
        auto shown = [&] { return text::utf8_lossy(folder.path_of(*agent.name)); };
        if (text->starts_with("bplist")) {
            std::optional<std::pair<bool, std::string>> xml;
            if (ctx.home_matches)
                xml = run_tool(ctx.plutil, {"-convert", "xml1", "-o", "-", folder.path_of(*agent.name)}, ctx.home);
            if (!xml || !xml->first) {
                found.not_observable.push_back({shown() + " (binary plist)", row});
                return;
            }
            *text = std::move(xml->second);
        }
        std::vector<std::string> names = agent_changes(*text);
        if (!names.empty()) found.launch_items.push_back({shown(), std::move(names), agent.ours});
    });
}

}  // namespace

void hosts_entries(const ScanContext& ctx, ConfigFindings& f) {
    auto text = read_capped(f, HealthRowId::ExitAndDns, ctx.hosts_file, kHostsCap);
    if (!text) return;
    const std::string file = path_text(ctx.hosts_file);
    std::uint32_t number = 0;
    for (auto line : text::lines(*text)) {
        ++number;
        auto w = text::words(line.substr(0, line.find('#')));
        for (std::size_t i = 1; i < w.size(); ++i) {
            auto host = text::to_lower_ascii(w[i]);
            if (claude_host(host)) f.hosts_entries.push_back({file, host, std::string(w[0]), number});
        }
    }
}

void launch_agents(const ScanContext& ctx, ConfigFindings& f, FolderNames& listed) {
    agents_in(ctx, ctx.home / "Library/LaunchAgents", f, listed);
    agents_in(ctx, ctx.system_launch_agents, f, listed);
}

void path_claudes(const ScanContext& ctx, ConfigFindings& f) {
    std::vector<std::pair<fs::path, bool>> dirs;  // folder, on the search path
    auto listed = [&](const fs::path& d) {
        return std::any_of(dirs.begin(), dirs.end(), [&](const auto& e) { return same_path(e.first, d); });
    };
    for (const auto& d : ctx.path_dirs) {
        if (!listed(d)) dirs.emplace_back(d, true);
    }
    if (auto local = ctx.home / ".local/bin"; !listed(local)) dirs.emplace_back(local, false);

    std::map<std::string, std::optional<std::string>> versions;  // by target
    for (const auto& [dir, on_path] : dirs) {
        const auto joined = dir / "claude";
        if (!is_file(joined)) continue;
        std::error_code ec;
        auto canonical = fs::canonical(joined, ec);
        const std::string target = path_text(ec ? joined : canonical);
        auto known = versions.find(target);
        if (known == versions.end()) {
            auto version = health::version_in_path(target);
            if (!version && ctx.full && ctx.home_matches) {
                auto r = run_tool(joined, {"--version"}, ctx.home);
                if (r && r->first) version = health::version_word(r->second);
            }
            known = versions.emplace(target, std::move(version)).first;
        }
        f.path_claudes.push_back({path_text(joined), target, known->second, on_path});
    }
}

void sign_in_state(const ScanContext& ctx, ConfigFindings& f) {
    std::error_code ec;
    f.credential_extras.signed_in = fs::exists(f.config_dir / ".credentials.json", ec);
    if (!ctx.home_matches) return;
    for (auto service : kKeychainServices) {
        // Without "-w" or "-g" the tool only says whether the item exists.
        auto r = run_tool(ctx.security, {"find-generic-password", "-s", std::string(service)}, ctx.home);
        if (!r) {
            f.not_observable.push_back({"security find-generic-password -s " + std::string(service),
                                        HealthRowId::Credentials});
            continue;
        }
        if (!r->first) continue;
        f.credential_extras.keychain_items.emplace_back(service);
        if (service == "Claude Code-credentials") f.credential_extras.signed_in = true;
    }
}

}  // namespace vorlo::health_scan
