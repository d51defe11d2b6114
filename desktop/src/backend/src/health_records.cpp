#include "backend/health_records.hpp"

#include <fcntl.h>

#include <functional>
#include <span>

#include "ipc/record_io.hpp"
#include "ipc/strict_json.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::health {

namespace {

using nlohmann::json;
using Step = std::function<Result<void>(const json&)>;

struct Field {
    const char* key;
    Step read;
};

// One table serves both forms of a record. Every field is required.
Result<void> read_fields(const json& v, std::span<const Field> fields) {
    if (v.is_array()) {
        if (v.size() != fields.size()) return err("invalid length: expected " + std::to_string(fields.size()));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto r = fields[i].read(v[i]);
            if (!r) return err(r.error() + " for field `" + fields[i].key + "`");
        }
        return {};
    }
    if (!v.is_object()) return err("invalid type: expected an object or an array");
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (it.key() != fields[i].key) continue;
            // A parsed value holds each key once; the text reader refuses
            // repeats before this.
            if (seen[i]) return err(record_io::field_msg("duplicate field", fields[i].key));
            seen[i] = true;
            auto r = fields[i].read(it.value());
            if (!r) return err(r.error() + " for field `" + fields[i].key + "`");
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i]) return err(record_io::field_msg("missing field", fields[i].key));
    }
    return {};
}

template <class T, class F>
Step into(T& out, F reader) {
    return [&out, reader](const json& v) -> Result<void> {
        auto r = reader(v);
        if (!r) return err(r.error());
        out = std::move(*r);
        return {};
    };
}

Result<std::string> text(const json& v) { return record_io::read_value<std::string>(v); }
Result<bool> boolean(const json& v) { return record_io::read_value<bool>(v); }

template <class T, class F>
std::function<Result<std::vector<T>>(const json&)> list_of(F reader) {
    return [reader](const json& v) -> Result<std::vector<T>> {
        if (!v.is_array()) return err("invalid type: expected an array");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = reader(e);
            if (!r) return err(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    };
}

}  // namespace

Result<HealthSummary> read_summary(const json& v) {
    HealthSummary s;
    const Field fields[] = {{"level", into(s.level, read_name<HealthLevel>)}, {"text", into(s.text, text)}};
    if (auto r = read_fields(v, fields); !r) return err(r.error());
    return s;
}

Result<HealthDetail> read_detail(const json& v) {
    HealthDetail d;
    const Field fields[] = {{"label", into(d.label, text)}, {"value", into(d.value, text)}};
    if (auto r = read_fields(v, fields); !r) return err(r.error());
    // Optional, and never a reason to lose the report: a level that does
    // not read is no level.
    if (v.is_object()) {
        if (auto it = v.find("level"); it != v.end()) {
            if (auto level = read_name<HealthLevel>(*it)) d.level = *level;
        }
    }
    return d;
}

Result<HealthRow> read_row(const json& v) {
    HealthRow row;
    const Field fields[] = {
        {"id", into(row.id, read_name<HealthRowId>)},
        {"title", into(row.title, text)},
        {"level", into(row.level, read_name<HealthLevel>)},
        {"text", into(row.text, text)},
        {"fix_available", into(row.fix_available, boolean)},
        {"details", into(row.details, list_of<HealthDetail>(read_detail))},
    };
    if (auto r = read_fields(v, fields); !r) return err(r.error());
    if (v.is_object()) {
        if (auto it = v.find("neutral"); it != v.end()) row.neutral = *it == json(true);
    }
    return row;
}

Result<HealthReport> read_report(const json& v) {
    HealthReport report;
    const Field fields[] = {
        {"summary", into(report.summary, read_summary)},
        {"rows", into(report.rows, list_of<HealthRow>(read_row))},
    };
    if (auto r = read_fields(v, fields); !r) return err(r.error());
    return report;
}

Result<HealthReport> read_report_text(std::string_view text) {
    auto v = strict_json::parse(text);
    if (!v) return err(strict_json::describe(v.error()));
    return read_report(*v);
}

std::string day_stamp(std::time_t at) {
    std::tm local{};
    if (!localtime_r(&at, &local)) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return buf;
}

std::string day_stamp() { return day_stamp(std::time(nullptr)); }

json report_cache_value(const std::string& day, const Report& report) {
    // nlohmann's object keeps its keys sorted, so every level comes out in
    // ascending byte order.
    return json{{"v", 1}, {"day", day}, {"report", report.to_value()}};
}

std::string report_cache_text(const std::string& day, const Report& report) {
    return record_io::compact(report_cache_value(day, report));
}

void write_report_cache(const std::filesystem::path& data_dir, const std::string& day, const Report& report) {
    auto fd = os::open_file(data_dir / kReportCacheFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return;
    (void)os::write_all(fd->get(), report_cache_text(day, report));
}

}  // namespace vorlo::health
