/*
 * Feeds hand-built observations to health::evaluate and checks the report and fixes that come
 * back. Each test starts from an input in which nothing was observed, sets the few fields it is
 * about, then picks a row by id and compares its level, text, detail lines and fix. The first
 * tests cover the report as a whole: summary, row order, fix order and unread files. The later
 * ones take the entries row and the fence row, where several findings compete for one row text and
 * the order of precedence is what the tables hold fixed.
 */
#include <gtest/gtest.h>

#include "health_fixture.hpp"
#include "testing/files.hpp"

using namespace vorlo;
using namespace vorlo::testing;

namespace {

// Parsing runs with exceptions off, so a missing or broken data file gives a discarded value. The
// check then fails with the file's name instead of ending the test with a throw.
nlohmann::json load(const std::string& name) {
    auto v = nlohmann::json::parse(vorlo::testing::slurp(std::string(VORLO_TEST_DATA_DIR) + "/" + name), nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << name;
    return v;
}

// The defaults describe an entry that is isolated and verified, with no version or extension id,
// so a test spells out only what departs from that. An isolated value of nullopt means it was not
// observed, which is not the same as false.
EntryObservation entry(EntryKind kind, std::string path, std::optional<bool> isolated = true,
                       bool unverified = false, std::optional<std::string> version = std::nullopt,
                       std::optional<std::string> ext = std::nullopt) {
    EntryObservation e;
    e.kind = kind;
    e.path = std::move(path);
    e.isolated = isolated;
    e.unverified = unverified;
    e.version = std::move(version);
    e.extension_id = std::move(ext);
    return e;
}

// An empty list stands both for no fix and for a fix of another type, so comparing with a
// non-empty list also proves that the row's fix is ReinstallOfficial.
std::vector<std::string> kinds_of(const HealthOutcome& o, HealthRowId id) {
    auto f = o.fix_for(id);
    if (!f || !std::holds_alternative<ReinstallOfficial>(*f)) return {};
    return std::get<ReinstallOfficial>(*f).kinds;
}

}  // namespace

TEST(HealthEvaluate, EmptyInputInBothLanguages) {
    for (Language lang : {Language::En, Language::ZhCn}) {
        for (bool full : {false, true}) {
            HealthOutcome o = health::evaluate(HealthInput::make(full, lang));
            // Both values of full are held against the same expected file, so with nothing
            // observed the flag must leave no trace in the report.
            EXPECT_EQ(o.report.to_value(), load(lang == Language::En ? "health_empty_en.json" : "health_empty_zh.json"))
                << o.report.to_value().dump(1);
            EXPECT_TRUE(o.fixes.empty());
        }
    }
}

// One row at error and one at warn give the summary level Error and a count of 2: the level is the
// worst one found, and the count is of rows that are not ok, not of errors alone. The entries,
// fence and credentials rows stay ok and add nothing.
TEST(HealthEvaluate, SummaryTakesWorstLevelAndCountsRowsNotOk) {
    HealthInput in = english_input();
    in.entries.push_back(entry(EntryKind::Native, "/usr/local/bin/claude"));
    in.exit_dns.exit_configured = true;
    in.exit_dns.exit_reachable = false;  // error
    in.coexistence.other_apps = {"OtherVPN"};  // warn
    HealthOutcome o = health::evaluate(in);
    EXPECT_EQ(o.report.summary.level, HealthLevel::Error);
    EXPECT_EQ(o.report.summary.text, "2 items need fixing");

    in.exit_dns.exit_reachable = true;
    // False is a passing answer for this field: with the exit reachable and the other app gone,
    // the summary must come back as ok. The fence is still unprotected here, and its neutral row
    // does not spoil the summary either.
    in.exit_dns.resolver_seen = false;
    in.coexistence.other_apps.clear();
    o = health::evaluate(in);
    EXPECT_EQ(o.report.summary.level, HealthLevel::Ok);
    EXPECT_EQ(o.report.summary.text, "All good");
    // Stops the test on a wrong row count, since the loop below indexes the rows. The report keeps
    // one fixed order of rows, whatever was found.
    ASSERT_EQ(o.report.rows.size(), 5u);
    const HealthRowId order[] = {HealthRowId::Entries, HealthRowId::FenceAndResidue, HealthRowId::Credentials,
                                 HealthRowId::ExitAndDns, HealthRowId::Coexistence};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(o.report.rows[i].id, order[i]);
}

TEST(HealthEvaluate, FixesComeInRowOrder) {
    HealthInput in = english_input();
    in.entries.push_back(entry(EntryKind::Npm, "/opt/npm/bin/claude"));
    in.fence.protected_ = true;
    in.fence.rules_present = false;
    // Mode 0644 lets group and others read the file, which is enough to give the credentials row a
    // fix.
    in.credentials_file = {{"/Users/ann/.claude/.credentials.json", 0644}};
    HealthOutcome o = health::evaluate(in);
    // Fixes and counted rows are separate things: three rows bring a fix, while the summary speaks
    // of four, because a row may warn with nothing to offer.
    ASSERT_EQ(o.fixes.size(), 3u);
    EXPECT_EQ(o.fixes[0].first, HealthRowId::Entries);
    EXPECT_EQ(o.fixes[1].first, HealthRowId::FenceAndResidue);
    EXPECT_TRUE(std::holds_alternative<Refence>(o.fixes[1].second));
    EXPECT_EQ(o.fixes[2].first, HealthRowId::Credentials);
    EXPECT_EQ(o.report.summary.text, "4 items need fixing");  // exit_and_dns warns too
}

TEST(HealthEvaluate, UnreadFilesGoToTheirRowOnly) {
    HealthInput in = HealthInput::make(false, Language::ZhCn);
    in.home = "/Users/ann";
    // Each unread path names the row it belongs to, and only that row may show it. The paths lie
    // under the home set above, so the lines shorten them to ~, while /etc/hosts stays whole.
    in.not_observable.push_back({"/Users/ann/.zshrc", HealthRowId::ExitAndDns});
    in.not_observable.push_back({"/etc/hosts", HealthRowId::ExitAndDns});
    in.not_observable.push_back({"/Users/ann/.claude.json", HealthRowId::Credentials});
    HealthOutcome o = health::evaluate(in);
    const Row& exit = row_of(o, HealthRowId::ExitAndDns);
    // The first line comes from a field of the input left unset, not from the unread files. Those
    // follow in the order they were pushed, and none of the lines has a level.
    expect_lines(exit, {{"网址查询", "这次没有检测", "", ""},
                        {"没读到", "~/.zshrc · 这次没能读取", "", ""},
                        {"没读到", "/etc/hosts · 这次没能读取", "", ""}});
    expect_lines(row_of(o, HealthRowId::Credentials), {{"没读到", "~/.claude.json · 这次没能读取", "", ""}});
    EXPECT_TRUE(row_of(o, HealthRowId::Entries).details.empty());
    EXPECT_EQ(row_of(o, HealthRowId::Coexistence).details.size(), 3u);
    // Failing to read a file is no finding: the row gains a line but keeps its ok level.
    EXPECT_EQ(row_of(o, HealthRowId::Credentials).level, HealthLevel::Ok);
}

TEST(HealthEntries, UnofficialNativeNotIsolated) {
    HealthInput in = english_input();
    // The entry is both outside isolation and unverified. For a native install the reinstall text
    // wins over the isolation text, and the fix follows it.
    in.entries.push_back(entry(EntryKind::Native, "/Users/ann/.local/bin/claude", false, true, "2.1.0"));
    HealthOutcome o = health::evaluate(in);
    const Row& r = row_of(o, HealthRowId::Entries);
    EXPECT_EQ(r.level, HealthLevel::Warn);
    EXPECT_EQ(r.text,
              "Claude Code wasn't installed the official way; it must be removed and replaced with the official latest version");
    EXPECT_TRUE(r.fix_available);
    EXPECT_EQ(kinds_of(o, HealthRowId::Entries), std::vector<std::string>{"native"});
    // One install, one line: the unverified marker is on the entry's own.
    expect_lines(r, {{"Native", "~/.local/bin/claude · 2.1.0 · Unverified", "warn",
                      reveal_fix("/Users/ann/.local/bin/claude")}});
}

// Three installs need replacing: two npm ones and an unverified native one. Their kinds arrive as
// npm, native, npm and must leave as native, npm. The fourth entry is a verified native install,
// so it adds no kind and its line stays ok.
TEST(HealthEntries, ReinstallKindsSortedWithoutDuplicates) {
    HealthInput in = english_input();
    in.entries.push_back(entry(EntryKind::Npm, "/a/claude"));
    in.entries.push_back(entry(EntryKind::Native, "/b/claude", true, true));
    in.entries.push_back(entry(EntryKind::Npm, "/c/claude"));
    in.entries.push_back(entry(EntryKind::Native, "/d/claude", true, false));  // official native
    HealthOutcome o = health::evaluate(in);
    const Row& r = row_of(o, HealthRowId::Entries);
    EXPECT_EQ(kinds_of(o, HealthRowId::Entries), (std::vector<std::string>{"native", "npm"}));
    EXPECT_EQ(r.text.find("3"), std::string::npos);  // text 4 has no count placeholder
    ASSERT_GE(r.details.size(), 4u);
    // All entries here are isolated, so the warn on the first three lines comes from the way they
    // were installed.
    EXPECT_EQ(r.details[0].level, HealthLevel::Warn);
    EXPECT_EQ(r.details[1].level, HealthLevel::Warn);
    EXPECT_EQ(r.details[2].level, HealthLevel::Warn);
    EXPECT_EQ(r.details[3].level, HealthLevel::Ok);
}

// Three findings compete for the row: an entry outside isolation, a known bad extension and an npm
// install. The known bad one decides level and text, and the fixes the others would bring on their
// own, Refence or ReinstallOfficial, are not offered.
TEST(HealthEntries, KnownBadBeatsEverything) {
    HealthInput in = english_input();
    in.entries.push_back(entry(EntryKind::Native, "/usr/local/bin/claude", false));
    in.entries.push_back(entry(EntryKind::Cursor, "/Users/ann/.cursor/extensions/anthropic.claude-code-2.1.313", true,
                               false, "2.1.313", "anthropic.claude-code"));
    in.entries.push_back(entry(EntryKind::Npm, "/opt/claude"));
    HealthOutcome o = health::evaluate(in);
    const Row& r = row_of(o, HealthRowId::Entries);
    EXPECT_EQ(r.level, HealthLevel::Error);
    EXPECT_EQ(r.text, "A Claude extension is a version with a known problem. Remove it in your editor.");
    EXPECT_FALSE(o.fix_for(HealthRowId::Entries).has_value());
    EXPECT_FALSE(r.fix_available);  // the known-problem line only reveals the folder
    // The entries come first in input order and the known problem is a line of its own after them,
    // so the Cursor entry itself still reads ok. The npm line is ok here too, though npm lines
    // warn when reinstalling is what the row asks for.
    expect_lines(r, {{"Native", "/usr/local/bin/claude", "warn", ""},
                     {"Cursor", "~/.cursor/extensions/anthropic.claude-code-2.1.313 · 2.1.313", "ok", ""},
                     {"npm", "/opt/claude", "ok", ""},
                     {"Known problem",
                      "anthropic.claude-code 2.1.313 · Malicious look-alike published on the Cursor marketplace on "
                      "2026-10-29",
                      "error", reveal_fix("/Users/ann/.cursor/extensions/anthropic.claude-code-2.1.313")}});

    in.lang = Language::ZhCn;
    // The row fetched above is a copy and still holds the English text, so it has to be picked
    // again from the new outcome. Only the note changes with the language; id and version stay as
    // they were.
    o = health::evaluate(in);
    EXPECT_EQ(row_of(o, HealthRowId::Entries).details[3].value,
              "anthropic.claude-code 2.1.313 · 2026-10-29 Cursor 扩展市场上出现的冒名恶意版本");
}

TEST(HealthEntries, KnownBadNeedsKindIdAndVersion) {
    struct Case {
        EntryKind kind;
        std::optional<std::string> version;
        std::optional<std::string> ext;
        bool bad;
    };
    const Case cases[] = {
        {EntryKind::Cursor, "2.1.313", "ANTHROPIC.CLAUDE-CODE", true},
        {EntryKind::Cursor, "v2.1.313.0", "anthropic.claude-code", true},
        {EntryKind::Vscode, "2.1.313", "anthropic.claude-code", false},
        {EntryKind::Cursor, "2.1.314", "anthropic.claude-code", false},
        {EntryKind::Cursor, std::nullopt, "anthropic.claude-code", false},
        {EntryKind::Cursor, "2.1.313", std::nullopt, false},
        {EntryKind::Cursor, "2.1.313", "other.claude-code", false},
    };
    for (const auto& c : cases) {
        HealthInput in = english_input();
        in.entries.push_back(entry(c.kind, "/x", true, false, c.version, c.ext));
        const Row& r = row_of(health::evaluate(in), HealthRowId::Entries);
        // Only error or not error is compared, as known bad is the one finding in this table that
        // can raise the row to error.
        EXPECT_EQ(r.level == HealthLevel::Error, c.bad) << c.version.value_or("-") << " " << c.ext.value_or("-");
    }
}

TEST(HealthEntries, KnownBadListWithEveryKindAndOpenRange) {
    HealthInput in = english_input();
    // An empty kinds list matches every kind, and a range without an upper bound has no end, so
    // 3.0 falls within 1.0 and up. That is why a Vscode entry matches here, while the builtin
    // entry is limited to Cursor.
    in.known_bad.push_back(KnownBad{"evil.ext", {}, "zh", "bad build", "2026-01-01", VersionRange{"1.0", std::nullopt}});
    in.entries.push_back(entry(EntryKind::Vscode, "/v", true, false, "3.0", "Evil.Ext"));
    const Row& r = row_of(health::evaluate(in), HealthRowId::Entries);
    EXPECT_EQ(r.level, HealthLevel::Error);
    // The line shows the id as the entry spells it, Evil.Ext, not as the list does, and it is the
    // last one because known problems follow the entries.
    EXPECT_EQ(r.details.back().value, "Evil.Ext 3.0 · bad build");
}

TEST(HealthEntries, DecisionLines) {
    struct Case {
        const char* name;
        std::vector<EntryObservation> entries;
        bool protected_;
        HealthLevel level;
        std::string text;
        bool refence;
    };
    // Entries outside isolation bring a Refence only while protection is on; with it off the text
    // is the same but there is no fix. An unverified desktop app is merely reported, where an
    // unverified native install would ask for a reinstall. Unknown isolation is not counted
    // against an entry, so two such entries still read as all included.
    const Case cases[] = {
        {"not isolated, protected", {entry(EntryKind::Native, "/a", false), entry(EntryKind::Desktop, "/b", false)},
         true, HealthLevel::Warn, "2 Claude entry points aren't isolated yet", true},
        {"not isolated, unprotected", {entry(EntryKind::Native, "/a", false)}, false, HealthLevel::Warn,
         "1 Claude entry point isn't isolated yet", false},
        {"unverified desktop", {entry(EntryKind::Desktop, "/A.app", true, true)}, true, HealthLevel::Warn,
         "1 Claude entry point couldn't be verified", false},
        {"isolation unknown counts as fine",
         {entry(EntryKind::Native, "/a", std::nullopt), entry(EntryKind::Vscode, "/b", std::nullopt)}, false,
         HealthLevel::Ok, "Found 2 Claude entry points, all included", false},
    };
    for (const auto& c : cases) {
        HealthInput in = english_input();
        in.entries = c.entries;
        in.fence.protected_ = c.protected_;
        HealthOutcome o = health::evaluate(in);
        const Row& r = row_of(o, HealthRowId::Entries);
        EXPECT_EQ(r.level, c.level) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        auto fix = o.fix_for(HealthRowId::Entries);
        // The presence test has to come first, since the fix may be empty. The result is false
        // both for no fix and for a fix of another type.
        EXPECT_EQ(fix.has_value() && std::holds_alternative<Refence>(*fix), c.refence) << c.name;
        EXPECT_EQ(r.fix_available, c.refence) << c.name;
    }
}

TEST(HealthEntries, NotIsolatedLinesTurnWarnWhateverTheDecision) {
    HealthInput in = english_input();
    // This entry is outside isolation and unverified at once. The row text takes the isolation
    // finding and counts 1, not 2, as the native entry is isolated, while the line still shows the
    // unverified marker and offers to reveal the app.
    in.entries.push_back(entry(EntryKind::Desktop, "/Applications/Claude.app", false, true));
    in.entries.push_back(entry(EntryKind::Native, "/b", true));
    const Row& r = row_of(health::evaluate(in), HealthRowId::Entries);
    EXPECT_EQ(r.text, "1 Claude entry point isn't isolated yet");
    expect_lines(r, {{"Desktop", "/Applications/Claude.app · Unverified", "warn", reveal_fix("/Applications/Claude.app")},
                     {"Native", "/b", "ok", ""}});
}

TEST(HealthEntries, PathClaudes) {
    {
        // Only PATH finds, same target and version: all included, counted as one.
        HealthInput in = english_input();
        in.path_claudes.push_back({"/usr/local/bin/claude", "/Users/ann/.local/share/claude/2.1.0", "2.1.0", true});
        // The last field says whether the find is on PATH; false adds the closing note to its
        // line. Both finds share one target, so the row counts one entry point although it prints
        // two lines.
        in.path_claudes.push_back({"/opt/bin/claude", "/Users/ann/.local/share/claude/2.1.0", "2.1.0", false});
        const Row& r = row_of(health::evaluate(in), HealthRowId::Entries);
        EXPECT_EQ(r.level, HealthLevel::Ok);
        EXPECT_EQ(r.text, "Found 1 Claude entry point, included");
        expect_lines(r, {{"Executable", "/usr/local/bin/claude → ~/.local/share/claude/2.1.0 · 2.1.0", "ok", ""},
                         {"Executable", "/opt/bin/claude → ~/.local/share/claude/2.1.0 · 2.1.0 · (not on PATH)",
                          "ok", ""}});
    }
    {
        // Different versions coexist.
        HealthInput in = english_input();
        in.entries.push_back(entry(EntryKind::Native, "/Users/ann/.local/bin/claude"));
        // Path and target are the same here, so the line has no arrow. The versions 2.1.0 and
        // 1.0.9 differ, which is what makes the row warn; the entry found at the same path keeps
        // its own line, still ok.
        in.path_claudes.push_back({"/Users/ann/.local/bin/claude", "/Users/ann/.local/bin/claude", "2.1.0", true});
        in.path_claudes.push_back({"/usr/local/bin/claude", "/usr/local/bin/claude", "1.0.9", true});
        HealthOutcome o = health::evaluate(in);
        const Row& r = row_of(o, HealthRowId::Entries);
        EXPECT_EQ(r.level, HealthLevel::Warn);
        EXPECT_EQ(r.text, "Several Claude versions are installed side by side");
        // Two lines can reveal their file, but showing a file repairs nothing, so the row does not
        // claim a fix.
        EXPECT_FALSE(r.fix_available);
        expect_lines(r, {{"Native", "~/.local/bin/claude", "ok", ""},
                         {"Executable", "~/.local/bin/claude · 2.1.0", "warn", reveal_fix("/Users/ann/.local/bin/claude")},
                         {"Executable", "/usr/local/bin/claude · 1.0.9", "warn", reveal_fix("/usr/local/bin/claude")}});
    }
    {
        // Two targets without versions also coexist.
        HealthInput in = english_input();
        in.path_claudes.push_back({"/a", "/a", std::nullopt, true});
        in.path_claudes.push_back({"/b", "/b", std::nullopt, true});
        EXPECT_EQ(row_of(health::evaluate(in), HealthRowId::Entries).text, "Several Claude versions are installed side by side");
    }
    {
        // Ok count is the number of entries when there are more than one.
        HealthInput in = HealthInput::make(false, Language::ZhCn);
        in.entries.push_back(entry(EntryKind::Native, "/a"));
        in.entries.push_back(entry(EntryKind::Vscode, "/b"));
        in.entries.push_back(entry(EntryKind::Windsurf, "/c"));
        // A find on PATH does not add to the count: three entries and this one still give 3.
        in.path_claudes.push_back({"/a", "/a", std::nullopt, true});
        EXPECT_EQ(row_of(health::evaluate(in), HealthRowId::Entries).text, "找到 3 个 Claude 入口，都已纳入");
    }
}

// The findings rank in this order: rules missing, a process outside isolation, residue, startup
// item. The first, third and fourth cases also set the findings ranked below their own, which
// proves the order and not just each text.
TEST(HealthFence, DecisionLines) {
    struct Case {
        const char* name;
        bool protected_;
        std::optional<bool> rules;
        bool unfenced;
        bool residue;
        bool launch;
        HealthLevel level;
        std::string text;
    };
    // Missing rules count only while protection is on: with it off the row is ok. Rules that were
    // not observed do not count as missing, so the last case still reads as in place.
    const Case cases[] = {
        {"rules missing beats all", true, false, true, true, true, HealthLevel::Error, "The isolation rules are missing"},
        {"unprotected, rules missing", false, false, false, false, false, HealthLevel::Ok,
         "Not isolated yet, and nothing is left from older versions"},
        {"unfenced", true, true, true, true, true, HealthLevel::Warn, "A Claude runs outside isolation; reopen it once"},
        {"residue", true, true, false, true, true, HealthLevel::Warn,
         "Found 1 item left by an older version that can be cleaned up"},
        {"launch item", false, std::nullopt, false, false, true, HealthLevel::Warn,
         "A startup item changes network settings"},
        {"in place", true, true, false, false, false, HealthLevel::Ok,
         "Isolation is in place and nothing is left from older versions"},
        {"protected, rules unobserved", true, std::nullopt, false, false, false, HealthLevel::Ok,
         "Isolation is in place and nothing is left from older versions"},
    };
    for (const auto& c : cases) {
        HealthInput in = english_input();
        in.fence.protected_ = c.protected_;
        in.fence.rules_present = c.rules;
        if (c.unfenced) in.fence.unfenced.push_back({42, "claude", "10:00"});
        if (c.residue) in.residue.push_back({"/Users/ann/.vastel", "old script install"});
        if (c.launch) in.launch_items.push_back({"/Library/LaunchAgents/x.plist", {"HTTPS_PROXY"}, false});
        const Row& r = row_of(health::evaluate(in), HealthRowId::FenceAndResidue);
        EXPECT_EQ(r.level, c.level) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        // Isolation off is no pass, though nothing was found.
        EXPECT_EQ(r.neutral, !c.protected_ && c.level == HealthLevel::Ok) << c.name;
        // The key is written to the JSON only when it is true, so a reader has to take its absence
        // as false.
        EXPECT_EQ(r.to_value().contains("neutral"), r.neutral) << c.name;
    }
}

TEST(HealthFence, LinesAndFixes) {
    HealthInput in = english_input();
    in.fence.protected_ = true;
    in.fence.rules_present = true;
    in.fence.unfenced.push_back({4242, "claude", "2026-12-15T10:00:00+08:00"});
    // The three leftovers probe what may be removed line by line. The path inside the home can be;
    // the one outside the home and the home folder itself are only revealed.
    in.residue.push_back({"/Users/ann/.vastel/bin", "old wrapper"});
    in.residue.push_back({"/usr/local/vastel", "old daemon"});
    in.residue.push_back({"/Users/ann", "home itself"});
    // A startup item needs both conditions to be removable: it is marked as ours by the last
    // field, and it lies in the home. The second item fails the first condition and the third
    // fails the other, so both are only revealed.
    in.launch_items.push_back({"/Users/ann/Library/LaunchAgents/app.vastel.plist", {"HTTP_PROXY", "HTTPS_PROXY"}, true});
    in.launch_items.push_back({"/Users/ann/Library/LaunchAgents/other.plist", {"ALL_PROXY"}, false});
    in.launch_items.push_back({"/Library/LaunchAgents/app.vastel.old.plist", {"HTTP_PROXY"}, true});
    in.fence.allow_local_ports = {5432, 6379};
    HealthOutcome o = health::evaluate(in);
    const Row& r = row_of(o, HealthRowId::FenceAndResidue);
    EXPECT_EQ(r.text, "A Claude runs outside isolation; reopen it once");
    // The text speaks of the running process, which has no fix itself; the residue further down is
    // what makes the row fixable.
    EXPECT_TRUE(r.fix_available);
    // Lines are grouped as rules, processes, leftovers, startup items and allowed ports, each
    // group in input order, whichever finding decided the row text.
    expect_lines(r, {
                        {"Rules", "OK", "ok", ""},
                        {"Process", "claude · pid 4242 · 2026-12-15T10:00:00+08:00", "warn", ""},
                        {"Leftover", "~/.vastel/bin · old wrapper", "warn", remove_fix("/Users/ann/.vastel/bin")},
                        {"Leftover", "/usr/local/vastel · old daemon", "warn", reveal_fix("/usr/local/vastel")},
                        {"Leftover", "~ · home itself", "warn", reveal_fix("/Users/ann")},
                        {"Startup item", "~/Library/LaunchAgents/app.vastel.plist · HTTP_PROXY, HTTPS_PROXY", "warn",
                         remove_fix("/Users/ann/Library/LaunchAgents/app.vastel.plist")},
                        {"Startup item", "~/Library/LaunchAgents/other.plist · ALL_PROXY", "warn",
                         reveal_fix("/Users/ann/Library/LaunchAgents/other.plist")},
                        {"Startup item", "/Library/LaunchAgents/app.vastel.old.plist · HTTP_PROXY", "warn",
                         reveal_fix("/Library/LaunchAgents/app.vastel.old.plist")},
                        {"Local port", "5432 · You allowed it: Claude can reach it", "ok", ""},
                        {"Local port", "6379 · You allowed it: Claude can reach it", "ok", ""},
                    });
    auto fix = o.fix_for(HealthRowId::FenceAndResidue);
    ASSERT_TRUE(fix && std::holds_alternative<RetireLeftovers>(*fix));
    // The row fix carries the residue paths in input order and no startup item, so those are
    // handled only through their own lines.
    EXPECT_EQ(std::get<RetireLeftovers>(*fix).paths,
              (std::vector<std::string>{"/Users/ann/.vastel/bin", "/usr/local/vastel", "/Users/ann"}));
}

TEST(HealthFence, RulesLineOnlyWhenProtected) {
    struct Case {
        bool protected_;
        std::optional<bool> rules;
        std::vector<Line> lines;
    };
    // With protection off the rules line is left out even when the rules were observed. With it
    // on, an unobserved state gets a line without a level, so it reads neither as a pass nor as a
    // failure.
    const Case cases[] = {
        {true, true, {{"Rules", "OK", "ok", ""}}},
        {true, false, {{"Rules", "missing", "error", ""}}},
        {true, std::nullopt, {{"Rules", "Not checked this time", "", ""}}},
        {false, false, {}},
        {false, true, {}},
    };
    for (const auto& c : cases) {
        HealthInput in = english_input();
        in.fence.protected_ = c.protected_;
        in.fence.rules_present = c.rules;
        HealthOutcome o = health::evaluate(in);
        expect_lines(row_of(o, HealthRowId::FenceAndResidue), c.lines);
        // Comparing an empty optional with false gives false, so unobserved rules expect no fix.
        // Writing !c.rules instead would count them as missing.
        EXPECT_EQ(o.fix_for(HealthRowId::FenceAndResidue).has_value(), c.protected_ && c.rules == false);
    }
    // The words stay English in a Chinese report.
    HealthInput in = HealthInput::make(false, Language::ZhCn);
    in.fence.protected_ = true;
    in.fence.rules_present = false;
    expect_lines(row_of(health::evaluate(in), HealthRowId::FenceAndResidue), {{"规则", "missing", "error", ""}});
}

// Two answers are told apart here: fix_for gives the fix for the whole row, while fix_available is
// also true when a single line can remove something. Revealing a file counts for neither.
TEST(HealthFence, FixAvailability) {
    {
        // Unfenced without residue: no row fix.
        HealthInput in = english_input();
        in.fence.unfenced.push_back({1, "claude", "now"});
        HealthOutcome o = health::evaluate(in);
        EXPECT_FALSE(o.fix_for(HealthRowId::FenceAndResidue).has_value());
        EXPECT_FALSE(row_of(o, HealthRowId::FenceAndResidue).fix_available);
    }
    {
        // A startup item that is only revealed offers nothing to repair.
        HealthInput in = english_input();
        in.launch_items.push_back({"/Users/ann/Library/LaunchAgents/x.plist", {"HTTP_PROXY"}, false});
        HealthOutcome o = health::evaluate(in);
        EXPECT_FALSE(row_of(o, HealthRowId::FenceAndResidue).fix_available);
        EXPECT_FALSE(o.fix_for(HealthRowId::FenceAndResidue).has_value());
    }
    {
        // Our own startup item in the home can be removed line by line.
        HealthInput in = english_input();
        in.launch_items.push_back({"/Users/ann/Library/LaunchAgents/x.plist", {"HTTP_PROXY"}, true});
        HealthOutcome o = health::evaluate(in);
        EXPECT_TRUE(row_of(o, HealthRowId::FenceAndResidue).fix_available);
        EXPECT_FALSE(o.fix_for(HealthRowId::FenceAndResidue).has_value());
    }
    {
        // Without a home nothing is removable.
        HealthInput in = HealthInput::make(false, Language::En);
        // No home is set, so the path cannot be recognised as lying inside it: the line prints it
        // in full and offers to reveal it, not to remove it.
        in.residue.push_back({"/Users/ann/.vastel", "old"});
        const Row& r = row_of(health::evaluate(in), HealthRowId::FenceAndResidue);
        expect_lines(r, {{"Leftover", "/Users/ann/.vastel · old", "warn", reveal_fix("/Users/ann/.vastel")}});
        EXPECT_TRUE(r.fix_available);  // the row still offers to retire it
    }
}
