// The thorough clean's one pass: stop, pack, prove, then the best-effort
// removal, install and fence.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <ctime>
#include <system_error>

#include "backend/reinstall.hpp"
#include "backend/thorough.hpp"
#include "base/fail.hpp"
#include "base/text.hpp"
#include "core/clean_journal.hpp"
#include "backend/health_tools.hpp"
#include "ipc/json_file.hpp"
#include "os/dir_walk.hpp"
#include "os/fd.hpp"
#include "os/files_at.hpp"
#include "texts/translate.hpp"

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

bool dangling(const fs::path& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec)) && !fs::exists(path, ec);
}

// The Desktop, found once: a link there (a Desktop on another disk) is
// followed now and never again, so a swap during the clean changes nothing.
struct Desktop {
    os::Fd fd;
    fs::path real;  // its path as the system names it when it was opened
};

Result<Desktop, std::string> open_desktop(const fs::path& home) {
    auto h = os::open_file(home, O_RDONLY | O_DIRECTORY);
    if (!h) return unexpected(os_error_text(h.error().err));
    if (::mkdirat(h->get(), "Desktop", 0777) != 0 && errno != EEXIST) return unexpected(os_error_text(errno));
    auto d = os::open_file_at(h->get(), "Desktop", O_RDONLY | O_DIRECTORY);
    if (!d) return unexpected(os_error_text(d.error().err));
    Desktop out{std::move(*d), home / "Desktop"};
    if (auto real = os::path_of(out.fd.get())) out.real = std::move(*real);
    return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the archive `name` of the Desktop when it is still the file made.
void remove_ours(const Desktop& desk, const std::string& name, const struct stat& made) {
    struct stat st;
    if (::fstatat(desk.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, made))
        (void)::unlinkat(desk.fd.get(), name.c_str(), 0);
}

struct Written {
    fs::path path;  // by the Desktop's real path
    VlbakCounts counts;
};

// Creates, writes and reads back the archive through the Desktop's handle.
// A failed archive is removed: it holds nothing anyone could restore.
Result<Written, std::string> write_archive(const Desktop& desk, const std::vector<VlbakRecord>& entries,
                                           const VlbakKey& key) {
    const std::string first = archive_name();
    std::string name = first;
    os::Fd fd;
    for (int n = 2;; ++n) {
        auto created = os::create_file_at(desk.fd.get(), name, 0600);
        if (created) {
            fd = std::move(*created);
            break;
        }
        if (created.error().err != EEXIST || n > 10000) return unexpected(os_error_text(created.error().err));
        name = first.substr(0, first.size() - 6) + "-" + std::to_string(n) + ".vlbak";
    }
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return unexpected(os_error_text(errno));
    auto done = [&]() -> Result<VlbakCounts, std::string> {
        auto dir = os::open_file_at(desk.fd.get(), ".", O_RDONLY | O_DIRECTORY);
        if (!dir) return unexpected(os_error_text(dir.error().err));
        {
            VORLO_TRY(VlbakWriter writer, VlbakWriter::over_at(std::move(fd), std::move(*dir), key));
            for (const auto& e : entries) {
                VORLO_TRY_VOID(writer.append(static_cast<std::uint8_t>(e.kind), e.path, e.mode, e.data));
            }
            VORLO_TRY_VOID(writer.finish());
        }
        // The read-back opens the very file written, by its folder's handle.
        auto back = os::open_file_at(desk.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!back) return unexpected("verify: " + os_error_text(back.error().err));
        struct stat st {};
        if (::fstat(back->get(), &st) != 0 || !same_file(st, made))
            return unexpected(std::string("verify: the archive was replaced"));
        auto counts = vlbak::verify(back->get(), key);
        if (!counts) return unexpected("verify: " + counts.error());
        if (counts->files + counts->dirs + counts->links != entries.size())
            return unexpected(std::string("verify: entry count differs"));
        return *counts;
    }();
    if (!done) {
        remove_ours(desk, name, made);
        return unexpected(done.error());
    }
    return Written{desk.real / name, *done};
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

Result<ThoroughReport, ThoroughFailure> run(const CleanContext& ctx) {
    auto fail = [](std::string text, ErrorCode code = ErrorCode::BackupVerifyFailed,
                   std::optional<std::string> kept = std::nullopt) {
        return unexpected(ThoroughFailure{std::move(text), code, std::move(kept)});
    };
    // Without the key no archive could be read back later: stop before anything.
    if (ctx.key_error) return fail(*ctx.key_error);
    auto progress = [&](std::uint8_t percent, std::string_view key) {
        if (ctx.progress) ctx.progress(percent, key);
    };
    ThoroughReport report;
    const fs::path& home = ctx.home;
    auto desktop = open_desktop(home);
    if (!desktop) return fail(desktop.error());

    progress(5, "clean.p.stop");
    report.closed = stop_claude_processes(home, ctx.exe_of, ctx.skip_system_steps);

    progress(15, "clean.p.pack");
    const std::vector<fs::path> projects = ctx.include_project_dirs ? project_items(home) : std::vector<fs::path>{};
    std::vector<VlbakRecord> entries;
    for (std::string_view item : kBackupSet) {
        if (auto r = collect_entries(home, std::string(item), entries); !r)
            return fail(std::string(item) + ": " + r.error().text);
    }
    // Only what is packed is removed later: an item outside the home stays.
    std::vector<fs::path> packed_projects;
    for (const auto& item : projects) {
        auto rel = below_home(home, item);
        if (rel && text::valid_utf8(*rel) && vlbak::valid_path(*rel)) {
            if (auto r = collect_entries(home, *rel, entries); !r) return fail(item.string() + ": " + r.error().text);
            packed_projects.push_back(item);
        } else {
            report.warnings.push_back("project outside home, not backed up: " + item.string());
        }
    }

    auto written = write_archive(*desktop, entries, ctx.key);
    progress(35, "clean.p.verify");
    if (!written) return fail(written.error());
    const std::string archive = path_text(written->path);
    report.backup_path = archive;
    report.backup_files = written->counts.files;
    report.backup_bytes = written->counts.bytes;

    // Nothing is removed that a restore could not find again.
    const json last{{"at", static_cast<std::int64_t>(std::time(nullptr))}, {"path", archive}};
    if (auto w = clean::write_json_file(ctx.data_dir / kLastThorough, last.dump()); !w)
        return fail(std::string(kLastThorough) + ": " + w.error().text, ErrorCode::CleanInterrupted, archive);
    // Nor anything that could not be installed again: without the script the
    // old Claude Code stays rather than none at all.
    // Only a download that could not reach the server is the network's.
    auto script = obtain_installer(ctx);
    if (!script)
        return fail(script.error(), network_failure(script.error()) ? ErrorCode::Offline : ErrorCode::InternalError,
                    archive);

    progress(45, "clean.p.delete");
    for (std::size_t i = kFirstStartupFile; i < kBackupSet.size(); ++i) {
        if (auto c = comment_out_file(home, kBackupSet[i], report.commented, report.warnings); !c)
            return fail(c.error(), ErrorCode::CleanInterrupted, archive);
    }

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

    for (std::string_view item : kRemovalList) remove_path(home, item, report.removed, report.warnings);
    for (const auto& item : packed_projects) remove_path(home, *below_home(home, item), report.removed, report.warnings);
    report.uninstalled.push_back("native");

    progress(60, "clean.p.install");
    if (auto v = run_installer_script(ctx, *script); v) {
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

std::optional<std::string> failure_summary(std::string_view lang, const ThoroughFailure& f) {
    if (!f.backup_path) return std::nullopt;
    switch (f.code) {
        // Only a download that reached no server, or that the channel could
        // not take to it, is the network's.
        case ErrorCode::Offline:
            return copy::translate(lang, channel_failure(f.text) ? "clean.t.kept_channel" : "clean.t.kept_offline");
        case ErrorCode::InternalError:
            return copy::translate(lang, "clean.t.kept_no_installer", {{"reason", failure_words(lang, f.text)}});
        default:
            // Every later stop is a file that could not be read or written.
            return copy::translate(lang, "clean.t.kept_stopped", {{"reason", copy::translate(lang, "clean.why.files")}});
    }
}

std::string report_summary(std::string_view lang, const ThoroughReport& report) {
    if (report.installed_version) return copy::translate(lang, "clean.t.done", {{"version", *report.installed_version}});
    if (report.install_error) {
        return copy::translate(lang, "clean.t.no_install", {{"reason", failure_words(lang, *report.install_error)}});
    }
    return copy::translate(lang, "clean.t.done_noversion");
}

}  // namespace vorlo::thorough
