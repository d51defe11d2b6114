#pragma once
// The check-up report as the daemon's "health.run" answers it, read by the
// app, and the app's cache of its last fresh report ("last-report.json").
// The app writes reports only as the rule library's Report/Row/Detail.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/health_report.hpp"
#include "ipc/names.hpp"
#include "ipc/records.hpp"

namespace vorlo::health {

// An enumeration as the check-up reads it: a string holding one of its names,
// or an object with exactly that one key whose value is null. Case-sensitive;
// anything else fails.
template <class E>
Result<E> read_name(const nlohmann::json& v) {
    const nlohmann::json* name = &v;
    nlohmann::json key;
    if (v.is_object()) {
        if (v.size() != 1 || !v.begin().value().is_null()) return err("invalid value: expected a name");
        key = v.begin().key();
        name = &key;
    }
    if (!name->is_string()) return err("invalid type: expected a name");
    auto e = wire::from_name<E>(name->get_ref<const std::string&>());
    if (!e) return err("unknown variant `" + name->get<std::string>() + "`");
    return *e;
}

// A daemon detail: its label, its value and its level when it gives one (a
// line without a level, "not checked" say, has no verdict to show); its fix
// and fix id are dropped.
struct HealthDetail {
    std::string label;
    std::string value;
    std::optional<HealthLevel> level;
    bool operator==(const HealthDetail&) const = default;
};

struct HealthRow {
    HealthRowId id = HealthRowId::Entries;
    std::string title;
    HealthLevel level = HealthLevel::Ok;
    std::string text;
    bool fix_available = false;
    std::vector<HealthDetail> details;
    bool neutral = false;  // optional on the wire: present only when true
    bool operator==(const HealthRow&) const = default;
};

struct HealthReport {
    HealthSummary summary;
    std::vector<HealthRow> rows;
    bool operator==(const HealthReport&) const = default;
};

// Each record reads from an object (keys in any order, unknown keys skipped,
// every field required) or from an array of exactly its fields in order.
// Any missing or mistyped field fails the whole read.
Result<HealthSummary> read_summary(const nlohmann::json& v);
Result<HealthDetail> read_detail(const nlohmann::json& v);
Result<HealthRow> read_row(const nlohmann::json& v);
Result<HealthReport> read_report(const nlohmann::json& v);
// From text, through the strict reader: a key repeated at any depth fails.
Result<HealthReport> read_report_text(std::string_view text);

// The local date "YYYY-MM-DD" (year padded to four digits) of `at`, in the
// process's time zone.
std::string day_stamp(std::time_t at);
std::string day_stamp();  // now

// The cache file's name in the app's data directory.
inline constexpr std::string_view kReportCacheFile = "last-report.json";

// {"day":…,"report":…,"v":1}: keys sorted at every level.
nlohmann::json report_cache_value(const std::string& day, const Report& report);
// The compact text of report_cache_value: no spaces, no line breaks.
std::string report_cache_text(const std::string& day, const Report& report);
// Writes the cache in place with one plain write (create or truncate). A
// failure is ignored: the cache only saves a later run, never fails this one.
void write_report_cache(const std::filesystem::path& data_dir, const std::string& day, const Report& report);

}  // namespace vorlo::health
