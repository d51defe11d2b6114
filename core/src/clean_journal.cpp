// The cleanup journal: its file form and the phase machine that clean runs
// drive. Every step is saved before it is reported, so the file always holds
// the last step that fully happened.
#include "core/clean_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "base/fail.hpp"
#include "clean_fd.hpp"
#include "core/clean_manifest.hpp"
#include "ipc/record_io.hpp"
#include "ipc/strict_json.hpp"
#include "os/files.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using record_io::value_of;
using clean_detail::errno_text;
using clean_detail::Fd;

namespace {

// Keeps the state of one cleanup run as a JSON file and moves that run forward through its phases.
// Journal::load and Journal::save carry the record between memory and disk, while advance_journal
// loops over the phase: it writes the manifest, removes targets one at a time, plans again to see
// what came back, and finally returns the outcome. Each pass ends with a save, so a later call
// with a loaded journal picks up at the recorded phase. A run with a backup is handed back to the
// caller for the archive steps, which this loop does not perform.
constexpr std::uint64_t kJournalCap = 16u << 20;

template <class T>
ordered_json list_of(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    ordered_json out = ordered_json::array();
    for (const auto& i : items) out.push_back(i.to_value());
    return out;
}

// The whole file; none when it does not exist. A journal is a few lines per
// target, so the cap only guards against something else planted there.
Result<std::optional<std::string>, CleanError> read_file(const fs::path& path) {
    // The cap works out at 16 x 1,048,576 = 16,777,216 bytes.
    auto bytes = os::read_file(path, kJournalCap);
    if (!bytes) {
        // A missing file is a successful empty result, which lets load tell "no journal yet" from
        // a read that failed.
        if (bytes.error().code == os::kFileMissing) return std::optional<std::string>{};
        return unexpected(CleanError::io(bytes.error().display()));
    }
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

// Keys keep the order of insertion. clean_dir is not written, because the file's own location
// supplies it on load.
ordered_json Journal::to_value() const {
    ordered_json o = ordered_json::object();
    o["v"] = v;
    o["id"] = id;
    o["spec"] = spec.to_value();
    o["backup"] = backup;
    o["phase"] = value_of<ordered_json>(phase);
    o["roots"] = roots.to_value();
    o["targets"] = list_of(targets);
    o["platform_items"] = list_of(platform_items);
    o["excluded"] = value_of<ordered_json>(excluded);
    o["backup_path"] = value_of<ordered_json>(backup_path);
    o["deleted"] = value_of<ordered_json>(deleted);
    o["remaining"] = value_of<ordered_json>(remaining);
    o["started_at"] = started_at;
    o["updated_at"] = updated_at;
    // Left out when unset, unlike backup_path, which gets a key either way; from_value takes both
    // as optional.
    if (backup_dir) o["backup_dir"] = *backup_dir;
    return o;
}

Result<Journal> Journal::from_value(const json& v) {
    Journal j;
    VORLO_TRY(record_io::Fields()
                  .required("v", j.v)
                  .required("id", j.id)
                  .required("spec", j.spec)
                  .required("backup", j.backup)
                  .required("phase", j.phase)
                  .required("roots", j.roots)
                  .required("targets", j.targets)
                  .required("platform_items", j.platform_items)
                  .required("excluded", j.excluded)
                  .optional("backup_path", j.backup_path)
                  .required("deleted", j.deleted)
                  .required("remaining", j.remaining)
                  .required("started_at", j.started_at)
                  .required("updated_at", j.updated_at)
                  .optional("backup_dir", j.backup_dir)
                  .read(v));
    return j;
}

// Stamps updated_at before serialising so that the file carries the new time. The stamp stays in
// memory even when the write fails, which is why advance_journal restores it. The replace handler
// substitutes invalid UTF-8 where the dump would otherwise throw.
Result<void, CleanError> Journal::save(std::uint64_t now) {
    updated_at = now;
    return clean::write_json_file(clean_dir / clean::kJournalFile,
                                  to_value().dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

// Gives a journal, an empty optional when there is no file, or an error for unreadable, malformed
// or incomplete content.
Result<std::optional<Journal>, CleanError> Journal::load(const fs::path& clean_dir) {
    auto text = VORLO_TRY(read_file(clean_dir / clean::kJournalFile));
    if (!text) return std::optional<Journal>{};
    auto value = strict_json::parse(*text);
    if (!value) return unexpected(CleanError::other(strict_json::describe(value.error())));
    auto j = from_value(*value);
    if (!j) return unexpected(CleanError::other(j.error()));
    // save builds its path from clean_dir, so it has to be set before the journal is used.
    j->clean_dir = clean_dir;
    return std::optional<Journal>(std::move(*j));
}

namespace clean {

// A missing journal and one that fails to load both give false, the same answer as a finished run.
bool journal_pending(const fs::path& clean_dir) {
    auto j = Journal::load(clean_dir);
    if (!j || !*j) return false;
    return (*j)->phase != JournalPhase::Done && (*j)->phase != JournalPhase::RolledBack;
}

namespace {

std::uint32_t percent_of(const Journal& j) {
    switch (j.phase) {
        case JournalPhase::Scanned: return 5;
        case JournalPhase::Manifested: return 15;
        case JournalPhase::Stopped: return 20;
        case JournalPhase::Packed: return 60;
        case JournalPhase::Verified: return 75;
        // Deleting spreads 20 points over the targets: with 4 targets and 1 deleted, 75 + 20 * 1 /
        // 4 = 80, and with all deleted 95. The min keeps the result at 95 or below, and the max
        // avoids dividing by zero when there are no targets.
        case JournalPhase::Deleting: {
            const std::uint64_t total = j.targets.size();
            const std::uint64_t done = std::min<std::uint64_t>(j.deleted.size(), total);
            return static_cast<std::uint32_t>(75 + (20 * done) / std::max<std::uint64_t>(total, 1));
        }
        case JournalPhase::Rescanned: return 98;
        case JournalPhase::Done:
        case JournalPhase::RolledBack: return 100;
    }
    return 100;
}

}  // namespace

// Runs until the outcome, an error or a phase that needs the archive. The same now goes into the
// manifest and into each save of the call.
Result<CleanOutcome, CleanError> advance_journal(Journal& journal, const JournalProgress& progress, std::uint64_t now) {
    // A lookup copy of journal.deleted; the two must change together, both when a target is
    // removed and when a failed save is taken back.
    std::unordered_set<std::string> deleted(journal.deleted.begin(), journal.deleted.end());
    for (;;) {
        // What a failed save has to take back, so the journal in memory never
        // runs ahead of its file.
        const JournalPhase was_phase = journal.phase;
        // The old size is enough to undo a pass, since a pass appends at most one path.
        const std::size_t was_deleted = journal.deleted.size();
        const std::uint64_t was_updated = journal.updated_at;
        std::vector<std::string> was_remaining;

        JournalPhase next = journal.phase;
        switch (journal.phase) {
            case JournalPhase::Scanned: {
                auto m = VORLO_TRY(build_manifest(journal.roots.root, journal.id, now, journal.spec, journal.targets,
                                                  journal.excluded));
                // The manifest is written before the phase moves on. If the save then fails, the
                // journal is still at Scanned and the next call builds the manifest again.
                VORLO_TRY(write_json_file(journal.clean_dir / kManifestFile, m.to_text()));
                next = JournalPhase::Manifested;
                break;
            }
            case JournalPhase::Manifested: next = JournalPhase::Stopped; break;
            case JournalPhase::Stopped:
                // Without a backup the run goes straight to Deleting, passing over Packed and
                // Verified.
                if (journal.backup) return unexpected(CleanError{CleanError::Kind::NeedsArchive, ""});
                next = JournalPhase::Deleting;
                break;
            case JournalPhase::Packed: return unexpected(CleanError{CleanError::Kind::NeedsArchive, ""});
            case JournalPhase::Verified: next = JournalPhase::Deleting; break;
            case JournalPhase::Deleting: {
                auto it = std::find_if(journal.targets.begin(), journal.targets.end(),
                                       [&](const Target& t) { return !deleted.contains(t.path); });
                if (it != journal.targets.end()) {
                    // Removal comes before recording, so a run cut off between the two picks this
                    // same target again.
                    VORLO_TRY(remove_path(journal.roots.root, it->path));
                    journal.deleted.push_back(it->path);
                    deleted.insert(it->path);
                } else {
                    CleanPlan again = plan(journal.roots, journal.spec);
                    was_remaining = std::move(journal.remaining);
                    journal.remaining.clear();
                    // Only paths that were deleted and are planned again count as remaining; newly
                    // found paths are not listed here.
                    for (const auto& t : again.targets)
                        if (deleted.contains(t.path)) journal.remaining.push_back(t.path);
                    next = JournalPhase::Rescanned;
                }
                break;
            }
            case JournalPhase::Rescanned: next = JournalPhase::Done; break;
            case JournalPhase::Done: {
                CleanOutcome out{journal.deleted, journal.remaining, journal.platform_items, journal.excluded, {}};
                if (journal.backup && journal.backup_path) out.backup_path = fs::path(*journal.backup_path);
                return out;
            }
            case JournalPhase::RolledBack: return unexpected(CleanError{CleanError::Kind::RolledBack, ""});
        }

        journal.phase = next;
        if (auto s = journal.save(now); !s) {
            journal.phase = was_phase;
            journal.updated_at = was_updated;
            // Takes back the record, not the removal on disk. The set entry goes first because
            // back() is gone after the pop.
            if (journal.deleted.size() > was_deleted) {
                deleted.erase(journal.deleted.back());
                journal.deleted.pop_back();
            }
            // Only the pass that planned again moved the old list aside; restoring it after other
            // passes would replace remaining with an empty list.
            if (next == JournalPhase::Rescanned) journal.remaining = std::move(was_remaining);
            return unexpected(s.error());
        }
        if (progress) progress(journal.phase, percent_of(journal));
    }
}

}  // namespace clean
}  // namespace vorlo
