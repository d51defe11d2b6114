/*
 * Checks which paths clean::plan picks from a macOS tree in each mode and what it leaves out.
 * MacTree fills a temporary root from the rule table itself, so expected targets are written as
 * ranges of row numbers: 0 to 13 for both modes, 21 to 33 for the thorough one. The special rows
 * 14 to 20, 34 and 35 come back as platform items instead. The tests change the tree or the spec,
 * plan, and compare whole lists, while expect_settled checks order and nesting. Inserting a row
 * into the table shifts these numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/clean_listing.hpp"
#include "core/clean_plan.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

using namespace vorlo;
namespace fs = std::filesystem;

namespace {

// A rule path made concrete: every `*` becomes "x".
std::string concrete(std::string_view rule_path) {
    std::string out;
    for (char c : rule_path) {
        if (c == '*') out += 'x';
        else out += c;
    }
    return out;
}

// The tests hand this deep paths without making the folders first, so it relies on spit to create
// them.
void touch(const fs::path& p) { vorlo::testing::spit(p, "x"); }

// A root holding every macOS path row of the table, with the home at
// Users/alice. ".claude" is a folder holding the settings file.
struct MacTree {
    // Members are initialised in the order declared: root needs tmp, and roots needs root.
    vorlo::testing::TempDir tmp;
    fs::path root{tmp.path()};
    Roots roots = Roots::make(root, "Users/alice");

    MacTree() {
        for (const auto& r : clean::RULES) {
            // Special rows turn into platform items rather than targets, so there is no file to
            // make for them.
            if (r.platform != 0 || r.special) continue;
            fs::path base = r.system ? root : root / "Users/alice";
            touch(base / concrete(r.path));
        }
        // The loop has just made .claude a plain file from its rule path. It has to go before a
        // folder of that name can hold settings.json.
        fs::remove(root / "Users/alice/.claude");
        touch(root / "Users/alice/.claude/settings.json");
    }

    // The target each of the given rows produces from this tree.
    std::vector<Target> targets_of(std::initializer_list<std::pair<int, int>> ranges) const {
        std::vector<Target> out;
        for (auto [from, to] : ranges) {
            // Both ends of a range are included, so {0, 13} stands for 14 rows. The numbers index
            // the table directly, and a special row inside a range would wrongly be expected as a
            // target.
            for (int i = from; i <= to; ++i) {
                const auto& r = clean::RULES[i];
                std::string prefix = r.system ? "" : "Users/alice/";
                out.push_back(Target{prefix + concrete(r.path), std::string(r.id)});
            }
        }
        // A plan lists its targets in sorted order, not in table order, and the tests compare with
        // plain equality.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Unlike targets_of this doesn't sort: platform items are expected in the order of the table, so
// the rows must be given in that order.
std::vector<PlatformItem> items_of(std::initializer_list<int> rows) {
    std::vector<PlatformItem> out;
    for (int i : rows) {
        const auto& r = clean::RULES[i];
        out.push_back(PlatformItem{std::string(r.id), std::string(r.path), std::string(r.description)});
    }
    return out;
}

// The plan's invariants, whatever the input.
void expect_settled(const CleanPlan& p) {
    for (std::size_t i = 0; i < p.targets.size(); ++i) {
        for (std::size_t j = 0; j < p.targets.size(); ++j) {
            if (i == j) continue;
            const auto& a = p.targets[i].path;
            const auto& b = p.targets[j].path;
            // Paths are compared without their rules, because two rules that claim the same path
            // would still make two different targets.
            EXPECT_NE(a, b);
            // The added slash keeps siblings apart: ".claude.json" starts with ".claude" but does
            // not lie inside it.
            EXPECT_FALSE(a.starts_with(b + "/")) << a << " inside " << b;
        }
        if (i > 0) {
            // Strictly less, so an equal neighbour fails as well as one out of order.
            EXPECT_LT(p.targets[i - 1], p.targets[i]);
        }
    }
    for (std::size_t i = 1; i < p.excluded.size(); ++i) EXPECT_LT(p.excluded[i - 1], p.excluded[i]);
}

ScanSpec spec_of(CleanMode mode, bool include_projects = false, std::vector<std::string> projects = {}) {
    return ScanSpec{Platform::Macos, mode, include_projects, std::move(projects)};
}

std::vector<std::string> paths_of(const CleanPlan& p) {
    std::vector<std::string> out;
    for (const auto& t : p.targets) out.push_back(t.path);
    return out;
}

}  // namespace

TEST(CleanPlanner, NormalModeTakesOnlyTheLeftovers) {
    MacTree t;
    auto p = clean::plan(t.roots, spec_of(CleanMode::Normal));
    expect_settled(p);
    EXPECT_EQ(p.targets, t.targets_of({{0, 13}}));
    EXPECT_EQ(p.platform_items, items_of({14, 15, 16, 17, 18, 19, 20}));
    EXPECT_TRUE(p.excluded.empty());
}

TEST(CleanPlanner, ThoroughModeAddsClaudesData) {
    MacTree t;
    auto p = clean::plan(t.roots, spec_of(CleanMode::Thorough));
    expect_settled(p);
    EXPECT_EQ(p.targets, t.targets_of({{0, 13}, {21, 33}}));
    EXPECT_EQ(p.platform_items, items_of({14, 15, 16, 17, 18, 19, 20, 34, 35}));
}

TEST(CleanPlanner, SymbolicLinks) {
    MacTree t;
    const fs::path home = t.root / "Users/alice";

    // A link matched by a pattern is a target in its own right.
    fs::create_directories(t.root / "elsewhere/dir");
    fs::create_directory_symlink(t.root / "elsewhere/dir", home / ".claude.json.link");
    // A dangling link named exactly by a rule is a target too.
    fs::create_symlink(t.root / "nowhere", home / "Library/Logs/Claude.tmp");
    // The tree already holds a file here, and create_symlink fails on a path that exists.
    fs::remove_all(home / "Library/Logs/Claude");
    fs::create_symlink(t.root / "nowhere", home / "Library/Logs/Claude");
    // A link in the middle of a rule path is never descended into.
    fs::create_directories(t.root / "elsewhere/agents");
    touch(t.root / "elsewhere/agents/com.harrowvane.x.plist");
    fs::remove_all(home / "Library/LaunchAgents");
    // Behind this link waits a file whose name fits the agent rule, so its absence from the plan
    // shows that the link was not entered.
    fs::create_directory_symlink(t.root / "elsewhere/agents", home / "Library/LaunchAgents");

    auto p = clean::plan(t.roots, spec_of(CleanMode::Thorough));
    expect_settled(p);
    auto paths = paths_of(p);
    auto has = [&](const std::string& s) { return std::find(paths.begin(), paths.end(), s) != paths.end(); };
    EXPECT_TRUE(has("Users/alice/.claude.json.link"));
    EXPECT_TRUE(has("Users/alice/Library/Logs/Claude"));
    EXPECT_FALSE(has("Users/alice/Library/LaunchAgents/com.harrowvane.x.plist"));
    for (const auto& target : p.targets) EXPECT_NE(target.rule, "mac.v5.agent");
}

TEST(CleanPlanner, AHomeThatIsALinkGivesNoHomeTargets) {
    MacTree t;
    fs::rename(t.root / "Users/alice", t.root / "alice-real");
    fs::create_directory_symlink(t.root / "alice-real", t.root / "Users/alice");
    auto p = clean::plan(t.roots, spec_of(CleanMode::Thorough));
    expect_settled(p);
    // Rows 0 to 10 lie outside the home. The other target rows, 11 to 13 and 21 to 33, drop out
    // although their files could still be reached through the link.
    auto want = t.targets_of({{0, 10}});
    EXPECT_EQ(p.targets, want);
}

TEST(CleanPlanner, UnreadableAndUnrepresentableEntriesContributeNothing) {
    MacTree t;
    // A name that is not UTF-8 matching a pattern is skipped, the others stay.
    touch(t.root / "Library/LaunchDaemons/com.harrowvane.\xff.plist");
    // A file where a folder of the rule path should be stops that row.
    fs::remove_all(t.root / "private/etc/sudoers.d");
    touch(t.root / "private/etc/sudoers.d");
    auto p = clean::plan(t.roots, spec_of(CleanMode::Normal));
    expect_settled(p);
    // Row 9 alone is lost, the one below private/etc/sudoers.d. The badly named plist costs
    // nothing, since the well named one beside it still matches.
    auto want = t.targets_of({{0, 8}, {10, 13}});
    EXPECT_EQ(p.targets, want);
}

// The overload that takes a FolderNames must decide exactly as the one without it. The cases are
// those where a cached listing could go astray: links, bad names, and files in place of folders.
TEST(CleanPlanner, SharedListingsGiveTheSamePlanAndKeepWhatTheyRead) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> change;
    };
    const Case cases[] = {
        {"every row present", [](const fs::path&) {}},
        {"a link in the middle of a rule path",
         [](const fs::path& root) {
             touch(root / "elsewhere/agents/com.harrowvane.x.plist");
             fs::remove_all(root / "Users/alice/Library/LaunchAgents");
             fs::create_directory_symlink(root / "elsewhere/agents", root / "Users/alice/Library/LaunchAgents");
         }},
        {"a name that is not UTF-8",
         [](const fs::path& root) { touch(root / "Users/alice/Library/LaunchAgents/com.harrowvane.\xff.plist"); }},
        {"a file where a folder should be",
         [](const fs::path& root) {
             fs::remove_all(root / "Users/alice/Desktop");
             touch(root / "Users/alice/Desktop");
         }},
    };
    for (const auto& c : cases) {
        for (auto mode : {CleanMode::Normal, CleanMode::Thorough}) {
            SCOPED_TRACE(std::string(c.name) + (mode == CleanMode::Normal ? ", normal" : ", thorough"));
            // Each case and mode gets a fresh tree and an empty cache, so no change or remembered
            // listing carries over into the next round.
            MacTree t;
            c.change(t.root);
            FolderNames listed;
            auto shared = clean::plan(t.roots, spec_of(mode), listed);
            auto own = clean::plan(t.roots, spec_of(mode));
            EXPECT_EQ(shared.targets, own.targets);
            EXPECT_EQ(shared.platform_items, own.platform_items);
            EXPECT_EQ(shared.excluded, own.excluded);
        }
    }

    // A folder is read at its first look: a caller asking again gets the same
    // names, not what came since.
    MacTree t;
    const fs::path agents = t.root / "Users/alice/Library/LaunchAgents";
    FolderNames listed;
    (void)clean::plan(t.roots, spec_of(CleanMode::Normal), listed);
    touch(agents / "com.example.later.plist");
    // This must be the same path the planner looked up, or the folder would be read now and the
    // later file would show.
    const auto& names = listed.of(agents);
    ASSERT_TRUE(names);
    // The first count shows that the folder was not read again, the second that the remembered
    // names are real ones and not an empty list.
    EXPECT_EQ(std::count(names->begin(), names->end(), "com.example.later.plist"), 0);
    EXPECT_EQ(std::count(names->begin(), names->end(), "com.harrowvane.x.plist"), 1);
}

TEST(CleanPlanner, ProjectFiles) {
    MacTree t;
    touch(t.root / "Users/alice/work/app/CLAUDE.md");
    fs::create_directories(t.root / "Users/alice/work/app/.claude");
    // This project lies inside .claude, which is itself a thorough target. Listing its file as
    // well would put one target inside another, so the matching case expects nothing extra.
    touch(t.root / "Users/alice/.claude/p/.mcp.json");

    struct Case {
        const char* name;
        CleanMode mode;
        bool include;
        std::vector<std::string> roots;
        std::vector<Target> added;        // targets beyond the mode's rows
        std::vector<std::string> excluded;
    };
    // The cases differ in the spec alone and share one tree. When the home is given as a project
    // root, its .claude counts as the mode's own data: it is neither added in normal mode nor held
    // back in thorough mode.
    const Case cases[] = {
        {"left alone", CleanMode::Normal, false, {"Users/alice/work/app"}, {},
         {"Users/alice/work/app/.claude · project file", "Users/alice/work/app/CLAUDE.md · project file"}},
        {"outer slashes ignored", CleanMode::Normal, false, {"/Users/alice/work/app/"}, {},
         {"Users/alice/work/app/.claude · project file", "Users/alice/work/app/CLAUDE.md · project file"}},
        {"included", CleanMode::Normal, true, {"Users/alice/work/app"},
         {{"Users/alice/work/app/.claude", "project"}, {"Users/alice/work/app/CLAUDE.md", "project"}}, {}},
        {"the home itself adds nothing", CleanMode::Normal, true, {"/Users/alice/"}, {}, {}},
        {"the home itself excludes nothing", CleanMode::Thorough, false, {"Users/alice"}, {}, {}},
        {"inside a folder target", CleanMode::Thorough, true, {"Users/alice/.claude/p"}, {}, {}},
        {"unsafe roots add nothing", CleanMode::Normal, true, {"Users/alice/work/../work/app", "", "/"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = clean::plan(t.roots, spec_of(c.mode, c.include, c.roots));
        expect_settled(p);
        auto want = c.mode == CleanMode::Normal ? t.targets_of({{0, 13}}) : t.targets_of({{0, 13}, {21, 33}});
        want.insert(want.end(), c.added.begin(), c.added.end());
        // The added targets don't simply follow the rows: "Users/alice/work" sorts before
        // "private/etc", because 'U' is 85 and 'p' is 112.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(p.targets, want);
        EXPECT_EQ(p.excluded, c.excluded);
        if (!c.include) {
            for (const auto& target : p.targets) EXPECT_FALSE(target.path.starts_with("Users/alice/work/")) << target.path;
        }
    }
}

TEST(CleanPlanner, ExcludedProjectFilesTakeTheirTargetsAlong) {
    // Roots read back as stored, home_rel not trimmed: the home's own project
    // files are then candidates, and the thorough ".claude" target with
    // everything below it is left alone.
    MacTree t;
    // Filled in directly, because Roots::make would trim the closing slash. With it the home no
    // longer reads the same as the project root "Users/alice", so the home is treated like any
    // project.
    Roots roots{t.root, "Users/alice/"};
    auto p = clean::plan(roots, spec_of(CleanMode::Thorough, false, {"Users/alice"}));
    expect_settled(p);
    // Row 21, the .claude folder, is missing. It would be deleted with the excluded folder in it,
    // so the exclusion wins over the rule.
    auto want = t.targets_of({{0, 13}, {22, 33}});
    EXPECT_EQ(p.targets, want);
    EXPECT_EQ(p.excluded, std::vector<std::string>{"Users/alice/.claude · project file"});
}

TEST(CleanPlanner, MissingRootGivesAnEmptyPlan) {
    auto p = clean::plan(Roots::make("/nonexistent/vorlo-root", "Users/alice"), spec_of(CleanMode::Thorough));
    EXPECT_TRUE(p.targets.empty());
    // Platform items come from the table and not from the disk, so all 7 + 2 special rows are
    // there even without a root.
    EXPECT_EQ(p.platform_items.size(), 9u);
}
