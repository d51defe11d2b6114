// The thorough clean's one pass: stop, pack, prove, then the best-effort
// removal, install and fence.
#include <sys/stat.h>

#include <ctime>
#include <system_error>

#include "backend/reinstall.hpp"
#include "backend/thorough.hpp"
#include "base/fail.hpp"
#include "base/text.hpp"
#include "core/clean_journal.hpp"
#include "backend/health_tools.hpp"
#include "ipc/json_file.hpp"

namespace vorlo::thorough {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Claude keeps its history in the file too, so it can be large; past this it
// is not Claude's.
constexpr std::uint64_t kClaudeJsonCap = 64u << 20;

// Project items (".claude" and ".mcp.json" of each project folder) named by
// ~/.claude.json; none when it cannot be read or parsed. The file is the
// user's: a pipe or a device there is refused rather than read.
std::vector<fs::path> project_items(const fs::path& home) {
    std::vector<fs::path> out;
    auto doc = strict_json::read_file(home / ".claude.json", kClaudeJsonCap, strict_json::kLenient);
    if (!doc || !doc->is_object() || !doc->contains("projects")) return out;
    for (const auto& folder : project_paths((*doc)["projects"])) {
        for (const char* name : {".claude", ".mcp.json"}) {
            std::error_code ec;
            if (fs::exists(fs::symlink_status(folder / name, ec))) out.push_back(folder / name);
        }
    }
    return out;
}

// The HOME-relative text of `path` when it lies below the home.
std::optional<std::string> below_home(const fs::path& home, const fs::path& path) {
    const std::string h = home.string() + "/";
    const std::string p = path.string();
    if (!p.starts_with(h) || p.size() == h.size()) return std::nullopt;
    return p.substr(h.size());
}

fs::path free_archive_path(const fs::path& desktop) {
    fs::path path = desktop / archive_name();
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(path, ec)); ++n) {
        std::string name = archive_name();
        name.replace(name.size() - 6, 6, "-" + std::to_string(n) + ".vlbak");
        path = desktop / name;
    }
    return path;
}

bool dangling(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec)) && !fs::exists(path, ec);
}

}  // namespace

json ThoroughReport::to_json() const {
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    return json{{"backup_path", opt(backup_path)},
                {"backup_files", backup_files},
                {"backup_bytes", backup_bytes},
                {"closed", closed},
                {"commented", commented},
                {"removed", removed},
                {"uninstalled", uninstalled},
                {"keychain_deleted", keychain_deleted},
                {"installed_version", opt(installed_version)},
                {"install_error", opt(install_error)},
                {"remarked", remarked},
                {"warnings", warnings}};
}

Result<ThoroughReport, std::string> run(const CleanContext& ctx) {
    // Without the key no archive could be read back later: stop before anything.
    if (ctx.key_error) return unexpected(*ctx.key_error);
    auto progress = [&](std::uint8_t percent, std::string_view key) {
        if (ctx.progress) ctx.progress(percent, key);
    };
    ThoroughReport report;
    const fs::path& home = ctx.home;

    progress(5, "clean.p.stop");
    report.closed = stop_claude_processes(home, ctx.skip_system_steps);

    progress(15, "clean.p.pack");
    const std::vector<fs::path> projects = ctx.include_project_dirs ? project_items(home) : std::vector<fs::path>{};
    std::vector<VlbakRecord> entries;
    for (std::string_view item : kBackupSet) {
        if (auto r = collect_entries(home, std::string(item), entries); !r)
            return unexpected(std::string(item) + ": " + r.error().text);
    }
    // Only what is packed is removed later: an item outside the home stays.
    std::vector<fs::path> packed_projects;
    for (const auto& item : projects) {
        auto rel = below_home(home, item);
        if (rel && text::valid_utf8(*rel) && vlbak::valid_path(*rel)) {
            if (auto r = collect_entries(home, *rel, entries); !r)
                return unexpected(item.string() + ": " + r.error().text);
            packed_projects.push_back(item);
        } else {
            report.warnings.push_back("project outside home, not backed up: " + item.string());
        }
    }

    const fs::path desktop = home / "Desktop";
    std::error_code ec;
    fs::create_directories(desktop, ec);
    if (ec) return unexpected(ec.message());
    if (!fs::is_directory(desktop, ec)) return unexpected(std::error_code(ENOTDIR, std::generic_category()).message());

    const fs::path archive = free_archive_path(desktop);
    {
        VORLO_TRY(VlbakWriter writer, VlbakWriter::create(archive, ctx.key));
        for (const auto& e : entries) {
            VORLO_TRY_VOID(writer.append(static_cast<std::uint8_t>(e.kind), e.path, e.mode, e.data));
        }
        VORLO_TRY_VOID(writer.finish());
    }

    progress(35, "clean.p.verify");
    auto counts = vlbak::verify(archive, ctx.key);
    if (!counts) return unexpected("verify: " + counts.error());
    if (counts->files + counts->dirs + counts->links != entries.size())
        return unexpected(std::string("verify: entry count differs"));
    report.backup_path = archive.string();
    report.backup_files = counts->files;
    report.backup_bytes = counts->bytes;

    const json last{{"at", static_cast<std::int64_t>(std::time(nullptr))}, {"path", archive.string()}};
    (void)clean::write_json_file(ctx.data_dir / kLastThorough, last.dump());

    progress(45, "clean.p.delete");
    for (std::size_t i = kFirstStartupFile; i < kBackupSet.size(); ++i)
        comment_out_file(home, kBackupSet[i], report.commented, report.warnings);

    if (!ctx.skip_system_steps) {
        uninstall_package_managers(home, report.uninstalled, report.warnings);
        for (int i = 0; i < 5; ++i) {
            auto r = health::run_with_deadline("/usr/bin/security",
                                               {"delete-generic-password", "-s", "Claude Code-credentials"}, 30);
            if (!r || !r->success) break;
            report.keychain_deleted = true;
        }
        (void)health::run_with_deadline("/usr/bin/defaults", {"delete", "com.anthropic.claudefordesktop"}, 30);
    }

    for (std::string_view item : kRemovalList) remove_path(home / item, report.removed, report.warnings);
    for (const auto& item : packed_projects) remove_path(item, report.removed, report.warnings);
    report.uninstalled.push_back("native");

    progress(60, "clean.p.install");
    if (auto v = run_official_installer(ctx); v) {
        report.installed_version = *v;
    } else {
        report.install_error = v.error();
    }

    progress(90, "clean.p.fence");
    if (ctx.fence) report.remarked = (*ctx.fence)(json{{"item_id", "entries"}});

    for (const char* link : {"/usr/local/bin/claude", "/opt/homebrew/bin/claude"}) {
        if (dangling(link)) report.warnings.push_back(std::string("dangling ") + link + " (root-owned, left in place)");
    }
    progress(100, "clean.p.rescan");
    return report;
}

}  // namespace vorlo::thorough
