#pragma once
// The cleanup journal and its phase machine. The journal records the plan, the
// last step completed and every target already deleted, and is replaced on
// disk after every step, so a clean interrupted at any moment leaves a readable
// record of exactly what is gone. The machine keeps no state of its own: it
// steps from the stored phase and skips the paths already in `deleted`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/clean_error.hpp"
#include "core/clean_plan.hpp"

namespace vorlo {

enum class JournalPhase { Scanned, Manifested, Stopped, Packed, Verified, Deleting, Rescanned, Done, RolledBack };

namespace wire {
template <> struct Names<JournalPhase> {
    static constexpr std::string_view list[] = {"scanned",  "manifested", "stopped", "packed",     "verified",
                                                "deleting", "rescanned",  "done",    "rolled_back"};
};
}  // namespace wire

struct Journal {
    std::uint32_t v = 1;
    std::string id;
    ScanSpec spec;
    bool backup = false;  // an archive step (packed, verified) lies between stopped and deleting
    JournalPhase phase = JournalPhase::Scanned;
    Roots roots;
    std::vector<Target> targets;  // plan order
    std::vector<PlatformItem> platform_items;
    std::vector<std::string> excluded;
    std::optional<std::string> backup_path;
    std::vector<std::string> deleted;    // deleted or found gone, in deletion order
    std::vector<std::string> remaining;  // after the rescan: deleted paths that exist again
    std::uint64_t started_at = 0;
    std::uint64_t updated_at = 0;
    // The normal clean's backup folder while its copies are made, so that a
    // clean killed meanwhile leaves a journal that names the unfinished
    // folder; written last and only when set.
    std::optional<std::string> backup_dir;

    std::filesystem::path clean_dir;  // where the journal lives; not written

    // The 14 keys in declaration order, and backup_dir when set.
    nlohmann::ordered_json to_value() const;
    // Every key required except backup_path and backup_dir; unknown keys
    // ignored.
    static Result<Journal> from_value(const nlohmann::json& v);

    // Sets updated_at and replaces clean-journal.json in clean_dir.
    Result<void, CleanError> save(std::uint64_t now);
    // None when there is no journal file; Io when it cannot be read, Other
    // when it does not parse.
    static Result<std::optional<Journal>, CleanError> load(const std::filesystem::path& clean_dir);
};

struct CleanOutcome {
    std::vector<std::string> deleted;
    std::vector<std::string> remaining;
    std::vector<PlatformItem> platform_items;
    std::vector<std::string> excluded;
    std::optional<std::filesystem::path> backup_path;  // only for a journal with `backup`
};

// Called after every saved step with the new phase and its percent.
using JournalProgress = std::function<void(JournalPhase phase, std::uint32_t percent)>;

namespace clean {

inline constexpr std::string_view kJournalFile = "clean-journal.json";
inline constexpr std::string_view kManifestFile = "clean-manifest.json";

// Whether a clean is unfinished: the journal loads and is neither done nor
// rolled back. A missing or unreadable journal is not pending.
bool journal_pending(const std::filesystem::path& clean_dir);

// Writes through "<name>.tmp" beside the file, flushed to stable storage, then
// renamed over it. Fails with Io, the file as it was and the temporary one
// removed.
Result<void, CleanError> write_json_file(const std::filesystem::path& path, std::string_view bytes);

// Removes one root-relative path. A path already gone succeeds; every folder
// between the root and it must be a real directory (a link or file there is a
// Path error before anything is touched; a vanished one is made again); a
// folder is removed with everything below it without following any link.
Result<void, CleanError> remove_path(const std::filesystem::path& root, std::string_view rel);

// Runs the journal from its stored phase until done, saving after every step
// with `now`, which is also the manifest's created_at. A failing step returns at
// once; the file then holds the last successful save.
Result<CleanOutcome, CleanError> advance_journal(Journal& journal, const JournalProgress& progress,
                                                 std::uint64_t now);

}  // namespace clean
}  // namespace vorlo
