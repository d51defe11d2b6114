/*
 * Pins down the rule table and the path and record functions around it. The macOS rows 0 to 35 are
 * held against a text fixture, the Linux rows 36 to 61 and the Windows rows 62 to 80 against lists
 * of ids and flags, so the position of a row counts as well as its contents. Tables of cases then
 * go through glob_match, check_relative_path, relative_text and the Roots constructors. The JSON
 * records must be written in a fixed key order, read back equal, and name the faulty key when a
 * field can't be read.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/clean_plan.hpp"

using namespace vorlo;

namespace {

// The letters come in the fixed order S, T, X, as the expected texts spell them: a special system
// row gives "SX", a special thorough one "TX", and a row without flags "-".
std::string flags_of(const CleanRule& r) {
    std::string f;
    if (r.system) f += 'S';
    if (r.thorough_only) f += 'T';
    if (r.special) f += 'X';
    return f.empty() ? "-" : f;
}

}  // namespace

TEST(CleanRules, MacRowsEqualTheFixture) {
    // 36 macOS, 26 Linux and 19 Windows rows make 81. A new row changes this sum and the start of
    // each block after it.
    ASSERT_EQ(clean::RULES.size(), 81u);
    std::ifstream in(VORLO_TEST_DATA_DIR "/clean_rules_macos.tsv");
    // Without this, a fixture that can't be opened would look like one with no rows.
    ASSERT_TRUE(in);
    std::string line;
    std::size_t i = 0;
    while (std::getline(in, line)) {
        // Checked before the table is indexed, so a fixture longer than the table stops the test
        // instead of reading past the end.
        ASSERT_LT(i, clean::RULES.size());
        const auto& r = clean::RULES[i];
        // Joined with tabs in the fixture's column order, so one comparison covers the id, path,
        // description and flags of a row.
        std::string got = std::string(r.id) + "\t" + std::string(r.path) + "\t" + std::string(r.description) +
                          "\t" + flags_of(r);
        EXPECT_EQ(got, line) << "row " << i;
        EXPECT_EQ(r.platform, 0) << "row " << i;
        ++i;
    }
    // Catches a fixture that ends early, which the loop alone would accept.
    EXPECT_EQ(i, 36u);
}

TEST(CleanRules, LinuxAndWindowsIdsAndFlagsInOrder) {
    struct Row {
        const char* id;
        const char* flags;
    };
    const Row linux_rows[] = {
        {"linux.vastel.unit", "S"},      {"linux.vastel.libexec", "S"},   {"linux.vastel.managed", "S"},
        {"linux.v5.units", "S"},         {"linux.v5.nft", "S"},           {"linux.v5.sudoers", "S"},
        {"linux.v5.lib", "S"},           {"linux.v5.libexec", "S"},       {"linux.v5.state", "S"},
        {"linux.v5.wg_state", "S"},      {"linux.v5.managed", "S"},       {"linux.v5.user_unit", "-"},
        {"linux.v5.user_state", "-"},    {"linux.v5.browser", "-"},       {"linux.v5.nft_live", "SX"},
        {"linux.v5.group", "SX"},        {"linux.v2.wg", "SX"},           {"linux.vastel.cgroup", "SX"},
        {"linux.claude.dir", "T"},       {"linux.claude.json", "T"},      {"linux.desktop.config", "T"},
        {"linux.cli.cache", "T"},        {"linux.vscode.storage", "T"},   {"linux.cursor.storage", "T"},
        {"linux.windsurf.storage", "T"}, {"linux.secret_service", "TX"},
    };
    const Row windows_rows[] = {
        {"win.vastel.data", "S"},     {"win.v5.local", "-"},         {"win.v5.programdata", "S"},
        {"win.v5.shortcuts", "-"},    {"win.v5.report", "-"},        {"win.v5.tasks", "SX"},
        {"win.v5.firewall", "SX"},    {"win.v5.registry", "SX"},     {"win.v5.managed", "SX"},
        {"win.v5.user_settings", "X"}, {"win.v5.desktop_mcp", "X"},  {"win.claude.dir", "T"},
        {"win.claude.json", "T"},     {"win.desktop.roaming", "T"},  {"win.cli.cache", "T"},
        {"win.vscode.storage", "T"},  {"win.cursor.storage", "T"},   {"win.windsurf.storage", "T"},
        {"win.credman", "TX"},
    };
    // The two lengths fix how far the index below runs: 36 + 26 + 19 = 81, so the last row read is
    // number 80.
    ASSERT_EQ(std::size(linux_rows), 26u);
    ASSERT_EQ(std::size(windows_rows), 19u);
    // Starts right after the macOS rows and runs on through both loops. The blocks stand in the
    // order macOS, Linux, Windows, although their platform numbers are 0, 2 and 1.
    std::size_t i = 36;
    for (const auto& want : linux_rows) {
        const auto& r = clean::RULES[i++];
        EXPECT_EQ(r.id, want.id);
        EXPECT_EQ(flags_of(r), want.flags) << want.id;
        EXPECT_EQ(r.platform, 2) << want.id;
        // Paths and descriptions are not spelled out for these rows, so this just makes sure that
        // neither was left blank.
        EXPECT_FALSE(r.path.empty() || r.description.empty()) << want.id;
    }
    for (const auto& want : windows_rows) {
        const auto& r = clean::RULES[i++];
        EXPECT_EQ(r.id, want.id);
        EXPECT_EQ(flags_of(r), want.flags) << want.id;
        EXPECT_EQ(r.platform, 1) << want.id;
        EXPECT_FALSE(r.path.empty() || r.description.empty()) << want.id;
    }
}

TEST(CleanRules, IdsAreUniqueAndPathRowsAreValidRelativePaths) {
    std::set<std::string_view> ids;
    for (const auto& r : clean::RULES) {
        // insert reports false for an id that is already in the set, which makes a duplicate fail
        // under its own name.
        EXPECT_TRUE(ids.insert(r.id).second) << r.id;
        // The path of a special row is a label for something other than a file, so the path rules
        // don't apply to it. In the other rows a * has to pass as an ordinary character.
        if (!r.special) {
            EXPECT_TRUE(clean::check_relative_path("/r", r.path).ok()) << r.id;
        }
    }
}

TEST(CleanGlob, Cases) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    // A pattern has to cover the whole name, and a * may stand for nothing.
    // "com.harrowvane.*.plist" therefore needs both dots: its fixed parts have 15 + 6 = 21
    // characters, and "com.harrowvane.plist" has 20. Case counts, a dot is just a dot, and unlike
    // in a shell a leading * also takes hidden names.
    const Case cases[] = {
        {"com.harrowvane.*.plist", "com.harrowvane.guard.plist", true},
        {"com.harrowvane.*.plist", "com.harrowvane..plist", true},
        {"com.harrowvane.*.plist", "com.harrowvane.plist.bak", false},
        {"com.harrowvane.*.plist", "com.harrowvane.plist", false},
        {"harrowvane*", "harrowvane", true},
        {"harrowvane*", "harrowvane-sudo", true},
        {"harrowvane*", "xharrowvane", false},
        {"a*b*b", "ab", false},
        {"a*b*b", "abb", true},
        {"a*b*c*d", "abcd", true},
        {"a*c*b*d", "abcd", false},
        {"*", "", true},
        {"*", ".hidden", true},
        {".claude.json*", ".claude.json", true},
        {".claude.json*", ".claude.json.backup", true},
        {"zz-*-remote-control.json", "zz-brenmoor.json", false},
        {"zz-*-remote-control.json", "zz-v5-remote-control.json", true},
        {"*（隧道）.command", "启动（隧道）.command", true},
        {"*（隧道）.command", "启动(隧道).command", false},
        {".claude", ".claude", true},
        {".claude", ".claudex", false},
        {".claude", ".Claude", false},
        {"a.b", "axb", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(clean::glob_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(CleanPaths, CheckRelativePath) {
    // Refused are absolute paths, empty, "." and ".." parts, backslashes, and a part that is just
    // a drive letter with its colon. Nothing is tidied up: "a/../b" fails although it would come
    // out as "b".
    const char* refused[] = {"", "/etc", "a//b", "a/", "./a", "a/../b", "..", ".", "C:", "a/C:", "a\\b",
                             "x/y\\z"};
    for (const char* rel : refused) {
        auto r = clean::check_relative_path("/root", rel);
        ASSERT_FALSE(r.ok()) << rel;
        EXPECT_EQ(r.error(), rel);
    }
    // The length is given because a plain C string would end at the NUL and arrive as "a", which
    // is a valid path.
    auto nul = clean::check_relative_path("/root", std::string_view("a\0b", 3));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), std::string("a\0b", 3));

    // These come close to the refused forms but are ordinary names: three dots, a drive letter
    // with more behind it, and a longer word ending in a colon.
    EXPECT_EQ(*clean::check_relative_path("/root", "a/b.c"), std::filesystem::path("/root/a/b.c"));
    EXPECT_EQ(*clean::check_relative_path("/root", "..."), std::filesystem::path("/root/..."));
    EXPECT_EQ(*clean::check_relative_path("/root", "C:x/abc:"), std::filesystem::path("/root/C:x/abc:"));
}

TEST(CleanPaths, RelativeText) {
    struct Case {
        const char* root;
        std::string path;
        std::optional<std::string> want;
    };
    // A root must match whole parts, so "/rx/a" is not below "/r". The root itself has no relative
    // text, and "." or ".." parts give none either, instead of being resolved. One closing slash
    // on the root or the path makes no difference.
    const Case cases[] = {
        {"/r", "/r/a/b", "a/b"},
        {"/r/", "/r/a", "a"},
        {"/r", "/r/a/", "a"},
        {"/", "/Users/alice", "Users/alice"},
        {"/r", "/r", std::nullopt},
        {"/r", "/rx/a", std::nullopt},
        {"/r", "/s/a", std::nullopt},
        {"/r", "/r/../a", std::nullopt},
        {"/r", "/r/a/./b", std::nullopt},
        {"/r", "/r/bad\xff", std::nullopt},
        {"/r", "/r/名字", "名字"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean::relative_text(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(CleanRoots, Constructors) {
    struct Case {
        Roots got;
        std::string root;
        std::string home_rel;
        std::string home;
    };
    // of_path splits off the last name, so "/Users/alice" becomes root "/Users" and home "alice".
    // make trims slashes at the two ends of home_rel but leaves a double slash in the middle.
    const Case cases[] = {
        {Roots::of_path("/Users/alice"), "/Users", "alice", "/Users/alice"},
        {Roots::of_path("/Users/alice/"), "/Users", "alice", "/Users/alice"},
        {Roots::of_path("/"), "/", "", "/"},
        {Roots::make("/tmp/r", "//Users/alice//"), "/tmp/r", "Users/alice", "/tmp/r/Users/alice"},
        {Roots::make("/tmp/r", "/"), "/tmp/r", "", "/tmp/r"},
        {Roots::make("/tmp/r", "Users//alice"), "/tmp/r", "Users//alice", "/tmp/r/Users/alice"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.root, std::filesystem::path(c.root)) << c.root << " " << c.home_rel;
        EXPECT_EQ(c.got.home_rel, c.home_rel);
        // Paths compare part by part, so the inner double slash doesn't matter here, but a closing
        // slash would. With an empty home_rel, home() must therefore give "/tmp/r" and not
        // "/tmp/r/".
        EXPECT_EQ(c.got.home(), std::filesystem::path(c.home));
    }
}

TEST(CleanRecords, JsonFormsRoundTripInKeyOrder) {
    // The outer slashes of "/srv/x/" must survive the round trip, since a record keeps project
    // roots as they were given.
    ScanSpec spec{Platform::Linux, CleanMode::Thorough, true, {"Users/alice/work", "/srv/x/"}};
    EXPECT_EQ(spec.to_value().dump(),
              R"({"platform":"linux","mode":"thorough","include_project_dirs":true,"project_roots":["Users/alice/work","/srv/x/"]})");
    // Plain nlohmann::json sorts its keys, so the reader gets them in another order than they were
    // written and must look them up by name.
    EXPECT_EQ(*ScanSpec::from_value(nlohmann::json::parse(spec.to_value().dump())), spec);

    Roots roots = Roots::of_path("/Users/alice");
    EXPECT_EQ(roots.to_value().dump(), R"({"root":"/Users","home_rel":"alice"})");
    EXPECT_EQ(*Roots::from_value(nlohmann::json::parse(roots.to_value().dump())), roots);

    Target t{"Library/LaunchDaemons/app.brenmoor.daemon.plist", "mac.vastel.launchd"};
    EXPECT_EQ(t.to_value().dump(), R"({"path":"Library/LaunchDaemons/app.brenmoor.daemon.plist","rule":"mac.vastel.launchd"})");
    EXPECT_EQ(*Target::from_value(nlohmann::json::parse(t.to_value().dump())), t);

    PlatformItem p{"mac.v5.group", "harrowvane_*", "v5 isolation group (dscl)"};
    // The j delimiters are needed because the text itself contains a closing bracket followed by a
    // quote, which would end a plain raw string.
    EXPECT_EQ(p.to_value().dump(), R"j({"rule":"mac.v5.group","what":"harrowvane_*","note":"v5 isolation group (dscl)"})j");
    EXPECT_EQ(*PlatformItem::from_value(nlohmann::json::parse(p.to_value().dump())), p);
}

TEST(CleanRecords, ReadersNameTheMissingKeyAndIgnoreExtras) {
    using nlohmann::json;
    struct Case {
        const char* text;
        const char* want_error;  // nullptr: reads
        int form;                // 0 Roots, 1 ScanSpec, 2 Target, 3 PlatformItem
    };
    // A key of the wrong type or with an unknown value is reported by its name, just like a
    // missing one. Extra keys are ignored wherever they stand.
    const Case cases[] = {
        {R"({"root":"/Users"})", "home_rel", 0},
        {R"({"home_rel":"alice"})", "root", 0},
        {R"({"root":"/Users","home_rel":"alice","extra":1})", nullptr, 0},
        {R"({"root":"/Users","home_rel":7})", "home_rel", 0},
        {R"({"platform":"macos","mode":"normal","include_project_dirs":false})", "project_roots", 1},
        {R"({"platform":"macos","mode":"deep","include_project_dirs":false,"project_roots":[]})", "mode", 1},
        {R"({"platform":"amiga","mode":"normal","include_project_dirs":false,"project_roots":[]})", "platform", 1},
        {R"({"x":0,"platform":"windows","mode":"normal","include_project_dirs":false,"project_roots":[]})", nullptr, 1},
        {R"({"path":"a"})", "rule", 2},
        {R"({"path":"a","rule":"r","more":[]})", nullptr, 2},
        {R"({"rule":"r","what":"w"})", "note", 3},
        {R"([])", "expected an object", 3},
    };
    for (const auto& c : cases) {
        json v = json::parse(c.text);
        std::optional<std::string> error;
        // The four readers return different types, so each branch copies its error text into one
        // common optional, which stays empty when reading succeeds.
        switch (c.form) {
            case 0: if (auto r = Roots::from_value(v); !r) error = r.error(); break;
            case 1: if (auto r = ScanSpec::from_value(v); !r) error = r.error(); break;
            case 2: if (auto r = Target::from_value(v); !r) error = r.error(); break;
            default: if (auto r = PlatformItem::from_value(v); !r) error = r.error(); break;
        }
        if (!c.want_error) {
            // The message after the check is evaluated on failure alone, and then error holds a
            // value, so reading it here is allowed.
            EXPECT_FALSE(error) << c.text << ": " << *error;
        } else {
            // ASSERT, because the next line reads the error and needs it to be there.
            ASSERT_TRUE(error) << c.text;
            EXPECT_NE(error->find(c.want_error), std::string::npos) << c.text << ": " << *error;
        }
    }
}
