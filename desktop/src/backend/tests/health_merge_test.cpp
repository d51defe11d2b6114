// Merging the daemon's check-up report with the app's: one table of made-up
// reports, each case naming the rule it shows.
#include <gtest/gtest.h>

#include "backend/health_run.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::health {
namespace {

using L = HealthLevel;
using Id = HealthRowId;

HealthRow drow(Id id, L level, std::vector<HealthDetail> details = {}, bool fix = false) {
    return HealthRow{id, "daemon title", level, "daemon text", fix, std::move(details)};
}

Row arow(Id id, L level, std::vector<Detail> details = {}, bool fix = false) {
    return Row{id, "app title", level, "app text", fix, std::move(details)};
}

Detail det(std::string label, std::string value, std::optional<L> level = std::nullopt) {
    return Detail{std::move(label), std::move(value), level, std::nullopt, std::nullopt};
}

HealthReport daemon_report(std::vector<HealthRow> rows) { return HealthReport{{L::Ok, "daemon summary"}, std::move(rows)}; }
Report app_report(std::vector<Row> rows) { return Report{{L::Ok, "app summary"}, std::move(rows)}; }

const std::vector<Id> kAll = {Id::Entries, Id::FenceAndResidue, Id::Credentials, Id::ExitAndDns, Id::Coexistence};

std::vector<Row> five(L level = L::Ok) {
    std::vector<Row> rows;
    for (auto id : kAll) rows.push_back(arow(id, level));
    return rows;
}

TEST(HealthMerge, RowsCombineByTheRules) {
    struct Case {
        const char* name;
        HealthReport daemon;
        Report app;
        std::vector<Row> want;
    };
    const std::vector<Case> cases = {
        {"the app's coexistence row replaces an ok one of the daemon's, details and all",
         daemon_report({drow(Id::Coexistence, L::Ok, {{"Limits", "L"}, {"Other network app", "X"}}, true)}),
         app_report({arow(Id::Coexistence, L::Warn, {det("Limits", "L")})}),
         {arow(Id::Coexistence, L::Warn, {det("Limits", "L")})}},
        {"a daemon coexistence finding leads the app's row; the details both have are listed once",
         daemon_report({drow(Id::Coexistence, L::Error, {{"Managed settings", "/P · follows"}, {"Limits", "L"}})}),
         app_report({arow(Id::Coexistence, L::Warn,
                          {det("Other network app", "X", L::Warn), det("Managed settings", "/m.json", L::Ok),
                           det("Limits", "L")},
                          false)}),
         {Row{Id::Coexistence, "app title", L::Error, "daemon text", false,
              {det("Managed settings", "/P · follows"), det("Other network app", "X", L::Warn),
               det("Managed settings", "/m.json", L::Ok), det("Limits", "L")}}}},
        {"a worse app coexistence row keeps its text beside a daemon finding",
         daemon_report({drow(Id::Coexistence, L::Warn, {{"Managed settings", "/P"}})}),
         app_report({arow(Id::Coexistence, L::Error)}),
         {Row{Id::Coexistence, "app title", L::Error, "app text", false, {det("Managed settings", "/P")}}}},
        {"a worse app row brings its level and text; the daemon's details keep their own levels",
         daemon_report({drow(Id::Entries, L::Ok, {{"A", "1", L::Ok}, {"B", "2"}})}),
         app_report({arow(Id::Entries, L::Warn, {det("C", "3", L::Warn)}, true)}),
         {Row{Id::Entries, "daemon title", L::Warn, "app text", true,
              {det("A", "1", L::Ok), det("B", "2"), det("C", "3", L::Warn)}}}},
        {"a daemon that did not check gives way to the app's finding on a tie, which is no longer neutral",
         daemon_report({HealthRow{Id::ExitAndDns, "daemon title", L::Ok, "Not checked this time", false,
                                  {{"Site lookups", "Not checked this time"}}, true}}),
         app_report({Row{Id::ExitAndDns, "app title", L::Ok, "The channel works (site lookups weren't watched this time)",
                         false, {det("Channel address", "203.0.113.x", L::Ok)}}}),
         {Row{Id::ExitAndDns, "daemon title", L::Ok, "The channel works (site lookups weren't watched this time)", false,
              {det("Site lookups", "Not checked this time"), det("Channel address", "203.0.113.x", L::Ok)}}}},
        {"an app that did not check leaves the daemon's verdict",
         daemon_report({HealthRow{Id::ExitAndDns, "daemon title", L::Ok,
                                  "The channel works (site lookups weren't watched this time)", false,
                                  {{"Channel address", "203.0.113.x", L::Ok}, {"Site lookups", "Not checked this time"}}}}),
         app_report({Row{Id::ExitAndDns, "app title", L::Ok, "Not checked this time", false,
                         {det("Site lookups", "Not checked this time")}, true}}),
         {Row{Id::ExitAndDns, "daemon title", L::Ok, "The channel works (site lookups weren't watched this time)", false,
              {det("Channel address", "203.0.113.x", L::Ok), det("Site lookups", "Not checked this time")}}}},
        {"equal levels keep the daemon's text; a warn row's daemon details carry no level",
         daemon_report({drow(Id::Credentials, L::Warn, {{"A", "1"}})}),
         app_report({arow(Id::Credentials, L::Warn)}),
         {Row{Id::Credentials, "daemon title", L::Warn, "daemon text", false, {det("A", "1")}}}},
        {"a better app row leaves the daemon's level and text; either fix counts",
         daemon_report({drow(Id::ExitAndDns, L::Error, {}, false)}),
         app_report({arow(Id::ExitAndDns, L::Ok, {}, true)}),
         {Row{Id::ExitAndDns, "daemon title", L::Error, "daemon text", true, {}}}},
        {"\"~/x\" beside a daemon value ending in /x is dropped; \"~\" alone is kept",
         daemon_report({drow(Id::FenceAndResidue, L::Warn, {{"Leftover", "/Users/a/.config/x"}})}),
         app_report({arow(Id::FenceAndResidue, L::Warn,
                          {det("Leftover", "~/.config/x", L::Warn), det("Leftover", "~", L::Warn)})}),
         {Row{Id::FenceAndResidue, "daemon title", L::Warn, "daemon text", false,
              {det("Leftover", "/Users/a/.config/x"), det("Leftover", "~", L::Warn)}}}},
        {"the \"~\" rule needs the same label",
         daemon_report({drow(Id::FenceAndResidue, L::Warn, {{"Leftover", "/Users/a/.config/x"}})}),
         app_report({arow(Id::FenceAndResidue, L::Warn, {det("Startup item", "~/.config/x", L::Warn)})}),
         {Row{Id::FenceAndResidue, "daemon title", L::Warn, "daemon text", false,
              {det("Leftover", "/Users/a/.config/x"), det("Startup item", "~/.config/x", L::Warn)}}}},
        {"an app detail without level under a listed label is dropped whatever its value",
         daemon_report({drow(Id::ExitAndDns, L::Warn, {{"Site lookups", "OK"}})}),
         app_report({arow(Id::ExitAndDns, L::Warn, {det("Site lookups", "Not checked this time"),
                                                     det("Unread", "x")})}),
         {Row{Id::ExitAndDns, "daemon title", L::Warn, "daemon text", false,
              {det("Site lookups", "OK"), det("Unread", "x")}}}},
        {"two equal app details with a level give one; a different value stays",
         daemon_report({drow(Id::Entries, L::Warn)}),
         app_report({arow(Id::Entries, L::Warn, {det("Executable", "/a", L::Warn), det("Executable", "/a", L::Warn),
                                                  det("Executable", "/b", L::Warn)})}),
         {Row{Id::Entries, "daemon title", L::Warn, "daemon text", false,
              {det("Executable", "/a", L::Warn), det("Executable", "/b", L::Warn)}}}},
        {"a neutral daemon row stays neutral beside an app row as good",
         daemon_report({HealthRow{Id::FenceAndResidue, "daemon title", L::Ok, "daemon text", false, {}, true}}),
         app_report({arow(Id::FenceAndResidue, L::Ok)}),
         {Row{Id::FenceAndResidue, "daemon title", L::Ok, "daemon text", false, {}, true}}},
        {"a row only the daemon has is converted; only the first of an id counts",
         daemon_report({drow(Id::Credentials, L::Ok, {{"Keychain", "k"}}), drow(Id::Credentials, L::Error)}),
         app_report({}),
         {Row{Id::Credentials, "daemon title", L::Ok, "daemon text", false, {det("Keychain", "k")}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merge_reports(c.daemon, c.app, Language::En).rows, c.want) << c.name;
    }
}

TEST(HealthMerge, TwoDaemonRowsAndFiveAppRowsGiveFiveInRowOrder) {
    // The daemon's rows out of order and the app's reversed.
    auto app = five();
    std::reverse(app.begin(), app.end());
    const auto merged =
        merge_reports(daemon_report({drow(Id::ExitAndDns, L::Ok), drow(Id::Entries, L::Ok)}), app_report(app), Language::En);
    ASSERT_EQ(merged.rows.size(), 5u);
    for (std::size_t i = 0; i < kAll.size(); ++i) EXPECT_EQ(merged.rows[i].id, kAll[i]);
    EXPECT_EQ(merged.rows[0].title, "daemon title");
    EXPECT_EQ(merged.rows[1].title, "app title");
}

TEST(HealthMerge, SummaryIsCountedAgainOverTheMergedRows) {
    struct Case {
        std::vector<L> levels;
        Language lang;
        L level;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{L::Ok, L::Warn, L::Warn, L::Ok, L::Ok}, Language::En, L::Warn, "2 items need attention"},
        {{L::Ok, L::Warn, L::Ok, L::Ok, L::Ok}, Language::En, L::Warn, "1 item needs attention"},
        {{L::Ok, L::Warn, L::Error, L::Ok, L::Ok}, Language::En, L::Error, "2 items need fixing"},
        {{L::Ok, L::Ok, L::Ok, L::Ok, L::Ok}, Language::En, L::Ok, "All good"},
        {{L::Warn, L::Ok, L::Ok, L::Ok, L::Ok}, Language::ZhCn, L::Warn, "有 1 项要处理"},
    };
    for (const auto& c : cases) {
        std::vector<Row> rows;
        for (std::size_t i = 0; i < c.levels.size(); ++i) rows.push_back(arow(kAll[i], c.levels[i]));
        // The daemon's own summary says otherwise; it is not carried over.
        auto d = daemon_report({drow(Id::Entries, c.levels[0])});
        d.summary = {L::Error, "daemon says error"};
        const auto merged = merge_reports(d, app_report(rows), c.lang);
        EXPECT_EQ(merged.summary.level, c.level) << c.text;
        EXPECT_EQ(merged.summary.text, c.text);
    }
    EXPECT_EQ(merge_reports(daemon_report({}), app_report({}), Language::En).summary,
              (HealthSummary{L::Ok, "All good"}));
}

// One Claude copy seen by both sides: the app by its link, the daemon by the
// version file the link leads to and from its side of the home; one line.
TEST(HealthMerge, OneInstallOneLineOnePathForm) {
    testing::TempDir home;
    const auto version = home.path() / ".local/share/claude/versions/2.0.14";
    testing::spit(version, "#!/bin/sh\n");
    std::filesystem::create_directories(home.path() / ".local/bin");
    std::filesystem::create_symlink(version, home.path() / ".local/bin/claude");
    testing::spit(home.path() / ".local/share/claude/versions/2.0.13", "#!/bin/sh\n");

    HealthReport d = daemon_report({drow(
        Id::Entries, L::Warn,
        {{"Native", "/Users/alice/.local/share/claude/versions/2.0.13 · 2.0.13", L::Ok},
         {"Native", "/Users/alice/.local/share/claude/versions/2.0.14 · 2.0.14 · Unverified", L::Warn},
         {"Desktop", "/Applications/Claude.app/Contents/MacOS/Claude · 1.0", L::Ok},
         {"Known problem", "/Users/alice/x", L::Error}})});
    home_relative(d, "/Users/alice");
    const Report a = app_report({arow(Id::Entries, L::Ok,
                                      {det("Native", "~/.local/bin/claude · 2.0.14", L::Ok),
                                       det("Desktop", "/Applications/Claude.app · 1.0", L::Ok),
                                       det("npm", "~/.npm-global/lib/node_modules/@anthropic-ai/claude-code", L::Ok),
                                       // The link found as a program: nothing its install's line does not say.
                                       det("Executable", "~/.local/bin/claude → ~/.local/share/claude/versions/2.0.14 · 2.0.14", L::Ok),
                                       // A program that warns stays.
                                       det("Executable", "~/.local/share/claude/versions/2.0.13 · 2.0.13", L::Warn)})});
    const Row merged = merge_reports(d, a, Language::En, home.path()).rows.at(0);
    EXPECT_EQ(merged.details,
              (std::vector<Detail>{det("Native", "~/.local/share/claude/versions/2.0.13 · 2.0.13", L::Ok),
                                   det("Native", "~/.local/share/claude/versions/2.0.14 · 2.0.14 · Unverified", L::Warn),
                                   det("Desktop", "/Applications/Claude.app/Contents/MacOS/Claude · 1.0", L::Ok),
                                   det("Known problem", "~/x", L::Error),
                                   det("npm", "~/.npm-global/lib/node_modules/@anthropic-ai/claude-code", L::Ok),
                                   det("Executable", "~/.local/share/claude/versions/2.0.13 · 2.0.13", L::Warn)}));

    // A separate "unverified" line of an install folds into its own line.
    HealthReport two_lines = daemon_report({drow(
        Id::Entries, L::Warn,
        {{"Native", "~/.local/bin/claude · 2.0.14", L::Ok}, {"Unverified", "~/.local/bin/claude", L::Warn}})});
    EXPECT_EQ(merge_reports(two_lines, app_report({arow(Id::Entries, L::Ok)}), Language::En, home.path()).rows.at(0).details,
              (std::vector<Detail>{det("Native", "~/.local/bin/claude · 2.0.14 · Unverified", L::Warn)}));
}

TEST(HealthMerge, OnlyTheDaemonsHomeBecomesTilde) {
    HealthReport d = daemon_report({drow(Id::Credentials, L::Ok,
                                         {{"Sign-in file", "/Users/alice/.claude/.credentials.json · 0600"},
                                          {"Sign-in file", "/Users/alicex/.claude/.credentials.json · 0600"},
                                          {"Leftover", "/Users/alice"},
                                          {"Keychain", "Claude Code-credentials · /Users/alice/x"}})});
    home_relative(d, "/Users/alice");
    std::vector<std::string> values;
    for (const auto& detail : d.rows[0].details) values.push_back(detail.value);
    EXPECT_EQ(values, (std::vector<std::string>{"~/.claude/.credentials.json · 0600",
                                                "/Users/alicex/.claude/.credentials.json · 0600", "/Users/alice",
                                                "Claude Code-credentials · /Users/alice/x"}));
}

}  // namespace
}  // namespace vorlo::health
