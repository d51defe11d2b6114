/*
 * Checks how health reports are read from JSON, written back to it and kept as a dated cache file.
 * The reading tests feed text through the strict parser and accept object and array forms of the
 * same report, while a single bad part must reject the whole. The writing tests compare exact
 * dumped text, so they depend on nlohmann::json keeping object keys sorted. The cache tests
 * combine a fixed report with a day string and check both the text and the file on disk. The last
 * test pins the local date that such a day string is made from.
 */
#include "backend/health_records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ipc/strict_json.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::health {
namespace {

using nlohmann::json;

// A failed parse is recorded without stopping the test, and the caller gets a null json. Inputs
// here must therefore be valid JSON even where the name inside them is meant to be refused.
json parse(const std::string& text) {
    auto v = strict_json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v ? *v : json();
}

// A name counts as a plain string or as an object whose single key is the name and whose value is
// null. A row of nullopt marks input that must fail: a non-null value, a second key, another
// letter case or another JSON type.
TEST(HealthNames, StringOrOneKeyNullObject) {
    struct Case {
        const char* json;
        std::optional<HealthRowId> row;
    };
    const Case cases[] = {
        {R"("entries")", HealthRowId::Entries},
        {R"({"entries":null})", HealthRowId::Entries},
        {R"("coexistence")", HealthRowId::Coexistence},
        {R"({"entries":1})", std::nullopt},
        {R"("Entries")", std::nullopt},
        {R"({"entries":null,"credentials":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(3)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(["entries"])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = read_name<HealthRowId>(parse(c.json));
        EXPECT_EQ(r.ok(), c.row.has_value()) << c.json;
        // The value is compared only when both sides have one; a mismatch in success is already
        // reported by the line above, and dereferencing an empty side would be undefined.
        if (r && c.row) {
            EXPECT_EQ(*r, *c.row) << c.json;
        }
    }
    // Names are matched exactly: a trailing space is not trimmed away.
    EXPECT_FALSE(read_name<HealthRunLevel>(json("full ")).ok());
    EXPECT_EQ(*read_name<HealthRunLevel>(json("full")), HealthRunLevel::Full);
    EXPECT_EQ(*read_name<HealthLevel>(parse(R"({"warn":null})")), HealthLevel::Warn);
}

// The keys stand out of their usual order, and "extra" is a key the reader has to ignore. The
// detail also carries a fix and a fix id, which must not survive the read.
constexpr const char* kRowObject =
    R"({"details":[{"label":"Port","value":"47012","level":"warn",)"
    R"("fix":{"kind":"reveal_file","path":"/etc/hosts"},"fix_id":"abc123abc123"}],)"
    R"("extra":[1,2],"text":"Check","level":"warn","fix_available":true,"title":"Fence","id":"fence_and_residue"})";

TEST(HealthReportRead, ObjectAndArrayFormsAgree) {
    // A detail's level is read where it is given; its fix and fix id never.
    const auto want = [](std::optional<HealthLevel> detail_level) {
        // The detail is built with label, value and level only, so its fix and fix id stay empty.
        // Equality with this report thus also proves that the reader dropped them.
        return HealthReport{
            HealthSummary{HealthLevel::Warn, "1 item(s) need attention"},
            {HealthRow{HealthRowId::FenceAndResidue, "Fence", HealthLevel::Warn, "Check", true,
                       {{"Port", "47012", detail_level}}}},
        };
    };
    // In array form position replaces the key: a report is summary then rows, a row is id, title,
    // level, text, fix flag and details, and a detail is label then value. The array detail gives
    // no level, hence nullopt.
    const std::pair<std::string, std::optional<HealthLevel>> texts[] = {
        {std::string(R"({"unknown":0,"rows":[)") + kRowObject +
             R"(],"summary":{"text":"1 item(s) need attention","level":"warn"}})",
         HealthLevel::Warn},
        {R"([["warn","1 item(s) need attention"],)"
         R"([["fence_and_residue","Fence","warn","Check",true,[["Port","47012"]]]]])",
         std::nullopt},
        // The forms mix freely, and names may come as one-key objects.
        {R"({"summary":[{"warn":null},"1 item(s) need attention"],)"
         R"("rows":[["fence_and_residue","Fence","warn","Check",true,[{"value":"47012","label":"Port"}]]]})",
         std::nullopt},
        // A level that does not read is no level, not a lost report.
        {R"({"summary":["warn","1 item(s) need attention"],)"
         R"("rows":[["fence_and_residue","Fence","warn","Check",true,[{"value":"47012","label":"Port","level":"Warn"}]]]})",
         std::nullopt},
    };
    for (const auto& [t, level] : texts) {
        auto r = read_report_text(t);
        ASSERT_TRUE(r.ok()) << t << ": " << r.error();
        EXPECT_EQ(*r, want(level)) << t;
    }
}

// The daemon writes "neutral" only on a row that checked nothing or found
// isolation off; the app reads it where it is and false elsewhere.
TEST(HealthReportRead, ANeutralRowKeepsItsMark) {
    // The mark goes through a full round trip, from to_value back through read_report. It is the
    // last field of the row, so the details before it must be given even when empty.
    for (const bool neutral : {true, false}) {
        Row row{HealthRowId::ExitAndDns, "Channel", HealthLevel::Ok, "Not checked this time", false, {}, neutral};
        const Report written{HealthSummary{HealthLevel::Ok, "fine"}, {row}};
        auto r = read_report(written.to_value());
        ASSERT_TRUE(r.ok()) << r.error();
        // Fatal, because the next line indexes the first row.
        ASSERT_EQ(r->rows.size(), 1u);
        EXPECT_EQ(r->rows[0].neutral, neutral);
    }
}

// Each case has one defect in an otherwise well-formed report, so a pass shows that this defect
// alone is enough. Nothing is skipped or given a default, unlike an unreadable detail level.
TEST(HealthReportRead, AnyFaultFailsTheWholeReport) {
    const char* summary = R"("summary":{"level":"ok","text":"All good"})";
    auto with_row = [&](const std::string& row) { return std::string("{") + summary + R"(,"rows":[)" + row + "]}"; };
    const std::string cases[] = {
        with_row(R"({"id":"entries","title":"T","level":"ok","text":"x","details":[]})"),  // no fix_available
        with_row(R"({"id":"entries","title":"T","level":"ok","text":"x","fix_available":"no","details":[]})"),
        with_row(R"({"id":"entries","title":"T","level":"fine","text":"x","fix_available":false,"details":[]})"),
        with_row(R"(["entries","T","ok","x",false])"),                 // array one short
        with_row(R"(["entries","T","ok","x",false,[],"more"])"),       // array one long
        with_row(R"({"id":"entries","title":"T","level":"ok","text":"x","fix_available":false,)"
                 R"("details":[{"label":"a"}]})"),                     // detail without value
        with_row(R"({"id":"entries","title":"T","title":"U","level":"ok","text":"x","fix_available":false,)"
                 R"("details":[]})"),                                  // repeated key in a row
        with_row(R"({"id":"entries","title":"T","level":"ok","text":"x","fix_available":false,)"
                 R"("details":[{"label":"a","value":"b","value":"c"}]})"),  // repeated deep inside
        R"({"rows":[]})",                                              // no summary
        R"({"summary":{"level":"ok"},"rows":[]})",                     // summary without text
        R"({"summary":{"level":"ok","text":"t"},"rows":{}})",          // rows not a list
        R"("report")",
    };
    // The cases go in as text, not as parsed values: a json object holds one value per key, so a
    // repeated key could no longer be seen after an ordinary parse.
    for (const auto& c : cases) EXPECT_FALSE(read_report_text(c).ok()) << c;
}

TEST(HealthReportWrite, OptionalKeysOnlyWhenPresent) {
    // Absent optional fields are left out of the object entirely, not written as null.
    Detail plain{"Rules", "present", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(plain.to_value().dump(), R"({"label":"Rules","value":"present"})");

    Detail fixed{"Leftover", "~/x", std::nullopt, std::nullopt, std::nullopt};
    // One call fills both the fix and its id, as the key list below shows; the detail was built
    // with neither.
    fixed.with_fix(DetailFix{RemoveOurFile{"/Users/a/x"}});
    json v = fixed.to_value();
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fix", "fix_id", "label", "value"}));

    // The kind is written beside the fix's own fields, in one flat object.
    DetailFix line{CommentOutLine{"/Users/a/.zshrc", 12}};
    EXPECT_EQ(line.to_value().dump(), R"({"file":"/Users/a/.zshrc","kind":"comment_out_line","line":12})");
}

// The report whose exact text is spelled out in the cache test; changing any value here means
// changing that text too.
Report sample_report() {
    Report r;
    r.summary = HealthSummary{HealthLevel::Ok, "All good"};
    r.rows.push_back(Row{HealthRowId::Entries, "Claude", HealthLevel::Ok, "fine", false,
                         {Detail{"Executable", "~/.local/bin/claude", HealthLevel::Ok, std::nullopt, std::nullopt}}});
    return r;
}

TEST(ReportCache, CompactSortedText) {
    const std::string want =
        R"({"day":"2026-03-05","report":{"rows":[{"details":[{"label":"Executable","level":"ok",)"
        R"("value":"~/.local/bin/claude"}],"fix_available":false,"id":"entries","level":"ok","text":"fine",)"
        R"("title":"Claude"}],"summary":{"level":"ok","text":"All good"}},"v":1})";
    EXPECT_EQ(report_cache_text("2026-03-05", sample_report()), want);

    testing::TempDir dir;
    testing::spit(dir / "last-report.json", std::string(4096, 'x'));  // longer: must be truncated
    write_report_cache(dir.path(), "2026-03-05", sample_report());
    EXPECT_EQ(testing::slurp(dir / "last-report.json"), want);
}

// Losing the cache must not disturb the caller: both writes below have to return normally, one
// into a folder without write permission and one into a folder that does not exist.
TEST(ReportCache, UnwritableFolderLosesItSilently) {
    testing::TempDir dir;
    auto ro = dir / "data";
    std::filesystem::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    write_report_cache(ro, "2026-03-05", sample_report());
    write_report_cache(dir / "missing", "2026-03-05", sample_report());
    ::chmod(ro.c_str(), 0700);
    // Root is not held back by permission bits, so the file may well exist when the tests run as
    // root.
    if (::geteuid() != 0) {
        EXPECT_FALSE(std::filesystem::exists(ro / "last-report.json"));
    }
    // The writer does not create the folder it is given.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The same instant falls on different days by zone: 20:00 UTC on 4 March plus eight hours is 04:00
// on 5 March.
TEST(DayStamp, LocalDateOfTheZone) {
    struct Case {
        const char* tz;
        std::time_t at;
        const char* day;
    };
    const std::time_t march4_20utc = 1772654400;  // 2026-03-04T20:00:00Z
    const Case cases[] = {
        {"UTC0", march4_20utc, "2026-03-04"},
        {"XST-8", march4_20utc, "2026-03-05"},  // eight hours east of UTC
        {"UTC0", 0, "1970-01-01"},
    };
    {
        testing::ScopedEnv tz("TZ");
        for (const auto& c : cases) {
            // TZ has to be set before each call, as the stamp depends on the zone in force at that
            // moment.
            tz.set(c.tz);
            EXPECT_EQ(day_stamp(c.at), c.day) << c.tz;
        }
    }
    // With no argument the day depends on the clock, so only the length is checked: 4 + 1 + 2 + 1
    // + 2 = 10 characters.
    EXPECT_EQ(day_stamp().size(), 10u);
}

}  // namespace
}  // namespace vorlo::health
