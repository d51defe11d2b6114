#pragma once
// The check-up report (summary and five rows with their lines), the small
// repairs a line may carry, and the repair each row offers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/records.hpp"

namespace vorlo {

// A line's own repair, named by DetailFix::id in a later health.fix request.
struct RemoveOurFile {
    std::string path;
    bool operator==(const RemoveOurFile&) const = default;
};
struct CommentOutLine {
    std::string file;
    std::uint32_t line = 0;  // 1-based
    bool operator==(const CommentOutLine&) const = default;
};
struct RevealFile {
    std::string path;
    bool operator==(const RevealFile&) const = default;
};

struct DetailFix {
    std::variant<RemoveOurFile, CommentOutLine, RevealFile> kind;

    // First 12 hex digits of the SHA-256 of the fix's identifying text; the
    // same fix gives the same id in every run and in both programs.
    std::string id() const;
    nlohmann::json to_value() const;

    bool operator==(const DetailFix&) const = default;
};

struct Detail {
    std::string label;
    std::string value;
    std::optional<HealthLevel> level;
    std::optional<DetailFix> fix;
    std::optional<std::string> fix_id;  // set together with fix

    // Stores the fix and its id, replacing both.
    Detail& with_fix(DetailFix f);
    // Absent level, fix and fix_id are left out.
    nlohmann::json to_value() const;

    bool operator==(const Detail&) const = default;
};

struct Row {
    HealthRowId id = HealthRowId::Entries;
    std::string title;
    HealthLevel level = HealthLevel::Ok;
    std::string text;
    bool fix_available = false;
    std::vector<Detail> details;
    // Neither a pass nor a finding: the row reports isolation off or that it
    // checked nothing, which the interface does not show as a pass.
    bool neutral = false;

    nlohmann::json to_value() const;
    bool operator==(const Row&) const = default;
};

struct Report {
    HealthSummary summary;
    std::vector<Row> rows;

    nlohmann::json to_value() const;
    bool operator==(const Report&) const = default;
};

// The repair of a whole row; it never leaves the evaluating process.
struct Refence {
    bool operator==(const Refence&) const = default;
};
struct RetireLeftovers {
    std::vector<std::string> paths;
    bool operator==(const RetireLeftovers&) const = default;
};
struct RestrictFile {
    std::string path;  // becomes mode 0600
    bool operator==(const RestrictFile&) const = default;
};
struct ReinstallOfficial {
    std::vector<std::string> kinds;  // EntryKind names, sorted, no duplicates
    bool operator==(const ReinstallOfficial&) const = default;
};
using FixAction = std::variant<Refence, RetireLeftovers, RestrictFile, ReinstallOfficial>;

struct HealthOutcome {
    Report report;
    std::vector<std::pair<HealthRowId, FixAction>> fixes;  // row order, at most one per row

    std::optional<FixAction> fix_for(HealthRowId row) const;
};

namespace health {

// "All good" for ok; the warn and error sentences carry the count n.
std::string summary_text(HealthLevel level, std::size_t n, Language lang);
// What a row says when its check was not made this time ("Not checked this
// time"): a text that gives way to any finding when reports are merged.
std::string_view not_checked_text(Language lang);
// The entries row's text for a Claude Code that is not the official install.
std::string_view unofficial_install_text(Language lang);

}  // namespace health

}  // namespace vorlo
