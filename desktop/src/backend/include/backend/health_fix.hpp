#pragma once
// "health.fix": one check-up row, or one line of it, repaired. The user's own
// files are changed by the app, each copied into one backup folder first;
// what needs root goes to the daemon; the row is then scanned again.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backup.hpp"
#include "backend/health_records.hpp"
#include "backend/health_scan.hpp"
#include "base/result.hpp"
#include "core/health_report.hpp"

namespace vorlo {

class RealBackend;

struct FixContext {
    health_scan::ScanRequest scan;
    std::optional<std::string> detail;  // one line's fix id
    // Present only when the daemon socket accepted a connection just before.
    std::optional<std::function<nlohmann::json(const nlohmann::json&)>> daemon_fix;
    // The official Claude Code reinstalled: its version text, or why not.
    std::function<Result<std::string, std::string>()> reinstall;
    // The daemon's own quick report, asked before and after the fix so that
    // the row is judged by the same sources as "health.run" shows it; empty
    // without a daemon, nullopt when it gave no readable report.
    std::function<std::optional<health::HealthReport>()> daemon_report;
};

struct FixOutcome {
    bool ok = false;
    std::optional<std::string> error_code;
    std::optional<std::string> detail;
    std::vector<std::string> fixed;
    std::vector<std::pair<std::string, std::string>> failed;  // fix id, reason
    std::optional<std::string> backup_path;
    std::optional<Row> row;
    std::optional<nlohmann::json> daemon;

    // The command's nine keys in ascending order.
    nlohmann::ordered_json to_value() const;
};

namespace health {

inline constexpr std::string_view kCommentMark = "# brenmoor: ";
inline constexpr std::uint64_t kRewriteCap = 8'388'608;  // bytes of a rewritten start-up file

FixOutcome apply_fix(const FixContext& ctx, HealthRowId row);

// `ok` and `error_code` from what the fix did: its lists, `daemon` (present
// exactly when the daemon was asked), whether the row's action needed root,
// and the row's level before the fix. A row nothing here can repair, and a
// daemon that has no repair for it, answer "NOT_FIXABLE".
void settle(FixOutcome& out, bool daemon_needed, HealthLevel first_level);

// What the check after a fix sees of the row: the merged row, whether the
// app still offers a repair for it, and whether the daemon's own part of it
// is still not "ok".
struct Recheck {
    const Row* row = nullptr;
    bool app_repair_left = false;
    bool daemon_part_open = false;
};

// Whether the check after the fix shows the row fixed: a requested line
// gone from it; a whole row at "ok", or left only with what no repair here
// addresses.
bool shows_fixed(const Recheck& after, const std::optional<std::string>& detail);

// Whether the path, normalised lexically, lies in one of the home-relative
// macOS leftover rows of the clean table a fix may remove.
bool fix_path(const std::filesystem::path& home, const std::filesystem::path& path);

// What a commented-out line must still hold: of the detail's value, the
// piece after the first " · ", up to its first "=", trimmed; empty: anything.
std::string expected_text(std::string_view value);

// Line `line` (from 1) of a start-up file commented out, the real file of a
// link rewritten and backed up into `session` first. Nothing when done.
Result<void, BackupError> comment_out(const std::filesystem::path& file, std::uint32_t line, std::string_view expected,
                                      BackupSession& session);

// What the app's scan needs of the backend: its home, the settings' ports
// and language, the cached state's facts, and with `with_port` the engine
// port the state holds.
health_scan::ScanRequest scan_request(RealBackend& backend, bool with_port);
// The daemon's "health.run" at `level` (300 s), when it answers one that
// reads as a report.
std::optional<health::HealthReport> daemon_report(RealBackend& backend, HealthRunLevel level);
// "health.fix" to the daemon with a 300 s read time-out: its result, or the
// failure object of RealBackend::daemon_call_json.
nlohmann::json daemon_fix_passthrough(RealBackend& backend, const nlohmann::json& args);
}  // namespace health

}  // namespace vorlo
