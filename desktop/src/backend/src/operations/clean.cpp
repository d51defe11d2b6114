// clean.run: the normal clean of what earlier installs left in the home, and
// the callbacks the cleanup flows share.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "backend/app_operations.hpp"
#include "backend/backup.hpp"
#include "backend/clean_run.hpp"
#include "backend/real_backend.hpp"
#include "backend/reinstall.hpp"
#include "backend/thorough.hpp"
#include "base/fail.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "texts/translate.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kCleanOp = "clean.run";
constexpr std::string_view kRefusal = "an unfinished clean must be resumed or rolled back first";

std::string text_of(bool english, std::string_view key) { return copy::translate(english ? "en" : "zh-CN", key); }

std::uint8_t capped(std::uint32_t percent) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(percent, 99)); }

std::string trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

// What only root may remove: planned against the file-system root, every
// target outside the home and every platform item.
std::vector<std::string> privileged_list(const fs::path& home, const ScanSpec& spec) {
    const std::string home_rel = trim_slashes(path_text(home));
    const CleanPlan plan = clean::plan(Roots::make("/", home_rel), spec);
    std::vector<std::string> out;
    for (const auto& t : plan.targets) {
        const bool in_home = t.path == home_rel || (t.path.size() > home_rel.size() &&
                                                     t.path.compare(0, home_rel.size(), home_rel) == 0 &&
                                                     t.path[home_rel.size()] == '/');
        if (!in_home) out.push_back("/" + t.path);
    }
    for (const auto& item : plan.platform_items) out.push_back(item.rule + " · " + item.what);
    return out;
}

bool exists_own(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Copies every target the journal has not deleted yet into one new backup
// folder below the home; the folder, or none when nothing was copied. A
// continued journal skips targets already gone, which the machine counts as
// deleted anyway. The journal names the folder while the copies are made: a
// clean killed meanwhile leaves a folder not finished, which the next run
// (or the rollback) removes, since a target is deleted only after its backup
// finished, so every copy in it is of a file still in place. For the same
// reason a backup that fails is removed at once.
Result<std::optional<fs::path>, CleanError> back_up(const fs::path& home, Journal& journal, bool continued,
                                                    std::uint64_t now) {
    if (journal.backup_dir) {
        (void)backup::remove_unfinished(home, *journal.backup_dir);
        journal.backup_dir.reset();
    }
    const std::unordered_set<std::string> deleted(journal.deleted.begin(), journal.deleted.end());
    std::vector<fs::path> paths;
    std::vector<std::string> operations;
    for (const auto& t : journal.targets) {
        if (deleted.contains(t.path)) continue;
        auto abs = clean::check_relative_path(journal.roots.root, t.path);
        if (!abs) return unexpected(CleanError::path(abs.error()));
        if (continued && !exists_own(*abs)) continue;
        paths.push_back(*abs);
        operations.push_back("clean:" + t.rule);
    }
    if (paths.empty()) return std::optional<fs::path>{};

    // The journal names the folder before it exists, so that no failure
    // after its creation (a full disk refusing the journal's next save) can
    // leave a folder nothing names.
    std::optional<BackupSession> session;
    while (!session) {
        auto dir = backup::free_session_dir(home);
        if (!dir) return unexpected(CleanError::io(dir.error().text));
        journal.backup_dir = path_text(*dir);
        VORLO_TRY_VOID(journal.save(now));
        auto made = backup::create_session_at(home, *dir);
        if (made) {
            session.emplace(std::move(*made));
        } else if (made.error() != BackupError::io(EEXIST)) {
            return unexpected(CleanError::io(made.error().text));
        }
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::uint64_t budget = backup::kPathBudget;
        if (auto r = session->copy_path(paths[i], operations[i], budget); !r) {
            std::move(*session).discard();
            return unexpected(CleanError::io("backup " + path_text(paths[i]) + ": " + r.error().display()));
        }
    }
    const fs::path dir = session->dir();
    auto done = std::move(*session).finish();
    if (!done) {
        (void)backup::remove_unfinished(home, dir);
        return unexpected(CleanError::io(done.error().text));
    }
    // Finished: the machine's next save drops the name.
    journal.backup_dir.reset();
    return std::move(*done);
}

struct NormalOutcome {
    std::optional<fs::path> backup_path;
    CleanOutcome outcome;
    std::string home_rel;
};

// Steps from the pending check to the end of the phase machine. A pending
// journal that already deleted something is carried on to the end: a
// refusal would leave it pending for ever, since the rollback only takes
// journals that deleted nothing.
Result<NormalOutcome, CleanError> run_normal(RealBackend& b, bool english, const ScanSpec& spec, std::uint64_t now) {
    const fs::path home = b.config().home;
    const fs::path clean_dir = b.config().data_dir / "clean";
    std::optional<Journal> journal;
    if (clean::journal_pending(clean_dir)) {
        auto loaded = Journal::load(clean_dir);
        // The backup it names was still being made: nothing was deleted
        // under it, refused or not. Removed before the sweep, which would
        // keep what its MANIFEST.txt names.
        if (loaded && *loaded && (*loaded)->backup_dir) (void)backup::remove_unfinished(home, *(*loaded)->backup_dir);
        if (!loaded || !*loaded || (*loaded)->deleted.empty()) {
            backup::sweep(home);
            return unexpected(CleanError::other(std::string(kRefusal)));
        }
        journal = std::move(**loaded);
    }
    backup::sweep(home);
    const bool continued = journal.has_value();
    // What a clean killed while saving left (and the one name earlier
    // versions gave it); the journal file itself, not these, is the record.
    for (std::string_view record : {clean::kJournalFile, clean::kManifestFile}) {
        os::remove_stale_temps(clean_dir / record);
        fs::path tmp = clean_dir / record;
        tmp.replace_extension("tmp");
        (void)os::remove_file(tmp);
    }
    if (!continued) {
        std::error_code ec;
        fs::create_directories(clean_dir, ec);
        if (ec) return unexpected(CleanError::io(ec.message()));
        const Roots roots = Roots::of_path(home);
        CleanPlan plan = clean::plan(roots, spec);
        Journal j;
        j.id = "normal-" + std::to_string(now);
        j.spec = spec;
        j.roots = roots;
        j.targets = std::move(plan.targets);
        j.platform_items = std::move(plan.platform_items);
        j.excluded = std::move(plan.excluded);
        j.started_at = now;
        j.clean_dir = clean_dir;
        VORLO_TRY_VOID(j.save(now));
        journal = std::move(j);
    }

    NormalOutcome out;
    out.backup_path = VORLO_TRY(back_up(home, *journal, continued, now));
    out.outcome = VORLO_TRY(clean::advance_journal(
        *journal, [&](JournalPhase phase, std::uint32_t percent) { clean::scan_progress(b, english, phase, percent); },
        now));
    out.home_rel = journal->roots.home_rel;
    return out;
}

json thorough_answer(RealBackend& backend, bool english, const json& args) {
    const bool projects = args.is_object() && args.contains("include_project_dirs") &&
                          args["include_project_dirs"] == json(true);
    const CleanContext ctx = CleanContext::make(
        backend, projects,
        [&backend, english](std::uint8_t percent, std::string_view key) {
            clean::run_progress(backend, english, percent, key);
        },
        [&backend](const json& fix) { return clean::daemon_health_fix(backend, fix); });
    auto report = thorough::run(ctx);
    backend.progress(kCleanOp, 100, "");
    backend.emit_state_changed();
    const std::string lang = english ? "en" : "zh-CN";
    if (!report) {
        const auto& f = report.error();
        // A run that stopped after its archive was written says what became
        // of Claude's files and where the archive is, which the sheet offers
        // to restore; only a download that reached no server blames the network.
        const auto summary = thorough::failure_summary(lang, f);
        return json{{"backup_path", f.backup_path ? json(*f.backup_path) : json(nullptr)},
                    {"detail", f.text},
                    {"error_code", std::string(to_string(f.code))},
                    {"ok", false},
                    {"summary", summary ? json(*summary) : json(nullptr)}};
    }
    const std::string summary = thorough::report_summary(lang, *report);
    const json out = report->to_json();
    return json{{"backup_path", out["backup_path"]}, {"error_code", nullptr}, {"ok", true}, {"report", out},
                {"summary", summary}};
}

// The failure's own code: every kind the normal clean raises is
// "CLEAN_INTERRUPTED", and the answer follows the kind should that change.
json failure_answer(const CleanError& e) {
    return json{{"backup_path", nullptr}, {"error_code", std::string(to_string(e.code()))}, {"ok", false}};
}

}  // namespace

namespace clean {

bool daemon_health_fix(RealBackend& backend, const json& args) {
    auto result = backend.daemon_call(Command::HealthFix, args, DaemonClient::kHealthFixTimeout);
    if (!result) return false;
    if (result->is_object()) {
        auto ok = result->find("ok");
        if (ok != result->end() && *ok == json(false)) return false;
    }
    return true;
}

void scan_progress(RealBackend& backend, bool english, JournalPhase phase, std::uint32_t percent) {
    std::string_view key = "clean.p.scan";
    if (phase == JournalPhase::Deleting) key = "clean.p.residue";
    if (phase == JournalPhase::Rescanned || phase == JournalPhase::Done) key = "clean.p.rescan";
    backend.progress(kCleanOp, capped(percent), text_of(english, key));
}

void run_progress(RealBackend& backend, bool english, std::uint32_t percent, std::string_view text_key) {
    backend.progress(kCleanOp, capped(percent), text_of(english, text_key));
}

}  // namespace clean

CallResult RealBackend::cmd_clean_run(const json& args) {
    const auto now = static_cast<std::uint64_t>(this->now());
    const bool english = language::english(settings_.language());
    // One clean at a time over this data, in this app or another: a second
    // would take the first's journal for one left unfinished. The data
    // folder itself is locked, so nothing is left in it; where it cannot be
    // locked at all (not made yet) the clean runs as it would alone.
    auto held = os::lock_dir(config_.data_dir);
    if (!held && held.error().err == EWOULDBLOCK)
        return json{{"backup_path", nullptr}, {"error_code", "CLEAN_BUSY"}, {"ok", false}};
    if (auto m = args.find("mode"); m != args.end() && *m == json("thorough")) return thorough_answer(*this, english, args);
    ScanSpec spec;
    spec.platform = Platform::Macos;
    spec.mode = CleanMode::Normal;
    if (auto p = args.find("include_project_dirs"); p != args.end()) spec.include_project_dirs = *p == json(true);

    progress(kCleanOp, 10, text_of(english, "clean.p.scan"));
    const std::vector<std::string> privileged = privileged_list(config_.home, spec);
    auto run = run_normal(*this, english, spec, now);
    progress(kCleanOp, 100, "");
    if (!run) {
        emit_state_changed();
        return failure_answer(run.error());
    }

    const std::string prefix = run->home_rel.empty() ? std::string() : run->home_rel + "/";
    std::vector<std::string> deleted;
    for (const auto& d : run->outcome.deleted)
        deleted.push_back(!prefix.empty() && d.starts_with(prefix) ? d.substr(prefix.size()) : d);

    std::optional<bool> daemon_fix;
    if (!privileged.empty() && DaemonClient::connect(config_.socket_path)) {
        daemon_fix = daemon_call(Command::HealthFix, json{{"item_id", "fence_and_residue"}}, DaemonClient::kHealthFixTimeout).ok();
    }
    emit_state_changed();

    // Keys in ascending byte order, as every answer the app assembles.
    json answer = json::object();
    answer["backup_path"] = run->backup_path ? json(path_text(*run->backup_path)) : json(nullptr);
    if (daemon_fix) answer["daemon_fix"] = *daemon_fix;
    answer["deleted"] = deleted;
    answer["error_code"] = nullptr;
    answer["excluded"] = run->outcome.excluded;
    answer["ok"] = true;
    answer["privileged"] = privileged;
    return answer;
}

}  // namespace vorlo
