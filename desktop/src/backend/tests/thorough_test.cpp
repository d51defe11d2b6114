// clean.run in its thorough mode: the answer and its files, the packed and
// commented home, the failures that delete nothing, and the pieces they use.
#include "backend/thorough.hpp"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "clean_fixture.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CleanRig;
using testing::kFakeInstaller;
using testing::slurp;
using testing::spit;

// A rig in English with the installer stand-in.
struct ThoroughRig : CleanRig {
    testing::ScopedEnv installer{"BRENMOOR_CLAUDE_INSTALLER", kFakeInstaller};
    // The summaries below are compared as English sentences, so the language has to be set before
    // the first run. It is an EXPECT because a fatal ASSERT cannot be used in a constructor.
    ThoroughRig() { EXPECT_TRUE(backend->call("settings.set", {{"key", "language"}, {"value", "en"}})); }
    json thorough(json extra = json::object()) {
        extra["mode"] = "thorough";
        return run(std::move(extra));
    }
    // Returns every entry on the Desktop, not just archives, so a leftover temporary file would
    // upset the counts. A missing Desktop gives an empty list through the error code, and sorting
    // is needed because directory order is unspecified.
    std::vector<fs::path> archives() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home / "Desktop", ec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Even with nothing to pack the run goes its full length: an archive with no files is written and
// recorded, and the installer still runs.
TEST(ThoroughClean, EmptyHomeGivesTheOfficialBuildAndAnArchive) {
    ThoroughRig rig;
    const json got = rig.thorough();
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["summary"],
              "Installed the official latest version 1.2.3; backup on the desktop. Sign in again next time you use "
              "Claude.");
    EXPECT_EQ(got["error_code"], nullptr);
    const json& report = got["report"];
    EXPECT_EQ(report["installed_version"], "1.2.3");
    EXPECT_EQ(report["install_error"], nullptr);
    EXPECT_EQ(report["uninstalled"], json::array({"native"}));
    EXPECT_EQ(report["backup_files"], 0);
    EXPECT_EQ(report["commented"], json::array());
    EXPECT_EQ(report["remarked"], false);
    EXPECT_EQ(report["keychain_deleted"], false);
    // The new executable the stand-in wrote is the one removal step's target
    // only before the install: it is there afterwards.
    EXPECT_TRUE(fs::exists(rig.home / ".local/bin/claude"));

    const auto archives = rig.archives();
    ASSERT_EQ(archives.size(), 1u);
    // The name carries eight digits of date and four of time, so it is only precise to the minute.
    // The first archive of a minute has no number after the time.
    EXPECT_TRUE(std::regex_match(archives[0].filename().string(), std::regex("Vorlo-备份-[0-9]{8}-[0-9]{4}\\.vlbak")))
        << archives[0];
    // No file was packed, so these 35 bytes are what the format itself takes. A change to its
    // layout shows up here first.
    EXPECT_EQ(fs::file_size(archives[0]), 35u);
    EXPECT_EQ(got["backup_path"], archives[0].string());
    EXPECT_EQ(report["backup_path"], archives[0].string());
    EXPECT_EQ(fs::file_size(rig.data / "backup.key"), 32u);
    EXPECT_EQ(testing::mode_of(rig.data / "backup.key"), 0600u);
    const json last = json::parse(slurp(rig.data / "last-thorough.json"));
    // Exactly two fields, so adding one to the record means changing this count as well.
    EXPECT_EQ(last.size(), 2u);
    EXPECT_TRUE(last["at"].is_number_integer());
    EXPECT_EQ(last["path"], archives[0].string());

    // thorough_hazards_test.cpp starts and stops its faults at 5, 15, 35, 45 and 60, so moving a
    // step means changing both files.
    EXPECT_EQ(testing::progress_percents(*rig.hooks), (std::vector<std::uint32_t>{5, 15, 35, 45, 60, 90, 99, 100}));
    const auto events = rig.hooks->events();
    // Guards the index below: with fewer than two events, size() - 2 would wrap round to a huge
    // unsigned number.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().event, "state:changed");
    // The event just before state:changed is the last progress report, and its text is empty.
    EXPECT_EQ(events[events.size() - 2].payload["text"], "");
}

constexpr const char* kZshrc =
    "# ANTHROPIC_API_KEY=commented already\n"
    "export ANTHROPIC_BASE_URL=http://proxy\n"
    "  export   ANTHROPIC_AUTH_TOKEN=t\n"
    "ANTHROPIC_MODELX=keep\n"
    "ANTHROPIC_API_KEY sk\n"
    "CLAUDE_CONFIG_DIR\t=x\n"
    "alias c=claude\n"
    "\n"
    "export PATH=$PATH:~/bin";
// The marker goes in front of the whole line and the indentation stays behind it, so taking the
// marker away gives back the exact original. The last line still has no newline.
constexpr const char* kZshrcAfter =
    "# ANTHROPIC_API_KEY=commented already\n"
    "# brenmoor: export ANTHROPIC_BASE_URL=http://proxy\n"
    "# brenmoor:   export   ANTHROPIC_AUTH_TOKEN=t\n"
    "ANTHROPIC_MODELX=keep\n"
    "# brenmoor: ANTHROPIC_API_KEY sk\n"
    "# brenmoor: CLAUDE_CONFIG_DIR\t=x\n"
    "alias c=claude\n"
    "\n"
    "export PATH=$PATH:~/bin";

TEST(ThoroughClean, FilledHomeIsPackedCommentedRemovedAndRestorable) {
    ThoroughRig rig;
    const fs::path& h = rig.home;
    spit(h / ".claude/settings.json", "{}");
    // A legal name of 250 bytes, packed and written back like any other.
    const std::string long_name(250, 'n');
    spit(h / ".claude" / long_name, "long");
    // This folder and statsig below are left out of the archive but still go when .claude is
    // removed, so a restore cannot bring them back.
    spit(h / ".claude/cache/big", std::string(1000, 'c'));
    spit(h / ".claude/statsig/s", "s");
    spit(h / ".claude.json", "{\"projects\":{}}");
    spit(h / "Library/Application Support/Claude/config.json", "cfg");
    // The real start-up file lives in another folder and .zshrc is a relative link to it, as in a
    // home managed through a dotfiles folder.
    spit(h / "dotfiles/zshrc", kZshrc);
    ::chmod((h / "dotfiles/zshrc").c_str(), 0640);
    fs::create_symlink("dotfiles/zshrc", h / ".zshrc");
    spit(h / ".config/fish/config.fish", "    set -gx ANTHROPIC_MODEL opus\nset -x FOO 1\n");

    const json got = rig.thorough();
    ASSERT_EQ(got["ok"], true) << got.dump();
    const json& report = got["report"];
    // Folders .claude, Library, Application Support, Claude, .config, fish;
    // files settings.json, the long name, .claude.json, config.json,
    // config.fish; the link.
    EXPECT_EQ(report["backup_files"], 5);
    // In order: settings.json, the long name, .claude.json, config.json and config.fish. The 1000
    // bytes in cache and the text behind the .zshrc link are not counted. config.fish counts 46
    // bytes, its size before the 12-byte marker is added, so packing comes before commenting out.
    EXPECT_EQ(report["backup_bytes"], 2 + 4 + 15 + 3 + 46);
    // Each entry is the path relative to the home and a line number counted from 1, in file order
    // and then line order.
    EXPECT_EQ(report["commented"],
              json::array({".zshrc:2", ".zshrc:3", ".zshrc:5", ".zshrc:6", ".config/fish/config.fish:1"}));
    EXPECT_EQ(slurp(h / "dotfiles/zshrc"), kZshrcAfter);
    // The mode was set to 0640 beforehand, so a rewrite that fell back to default permissions
    // would fail here.
    EXPECT_EQ(testing::mode_of(h / "dotfiles/zshrc"), 0640u);
    // The change goes to the link's target. Writing over the link itself would cut .zshrc off from
    // the dotfiles folder.
    EXPECT_TRUE(fs::is_symlink(h / ".zshrc"));
    EXPECT_EQ(slurp(h / ".config/fish/config.fish"), "# brenmoor:     set -gx ANTHROPIC_MODEL opus\nset -x FOO 1\n");
    EXPECT_FALSE(testing::temp_left_beside(h / "dotfiles/zshrc"));
    for (const char* gone : {".claude", ".claude.json", "Library/Application Support/Claude"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(h / gone))) << gone;
    EXPECT_EQ(report["removed"], json::array({(h / ".claude").string(), (h / ".claude.json").string(),
                                              (h / "Library/Application Support/Claude").string()}));
    // The restore gives back the packed tree, without the skipped folders.
    fs::remove(h / ".zshrc");
    // The .zshrc link was deleted just above, so finding it again below proves that it came out of
    // the archive.
    auto restored = rig.backend->call("clean.restore", {{"path", got["backup_path"]}});
    ASSERT_TRUE(restored.ok()) << restored.error().dump();
    EXPECT_EQ(slurp(h / ".claude/settings.json"), "{}");
    EXPECT_EQ(slurp(h / ".claude" / long_name), "long");
    EXPECT_FALSE(fs::exists(h / ".claude/cache"));
    EXPECT_FALSE(fs::exists(h / ".claude/statsig"));
    EXPECT_EQ(slurp(h / "Library/Application Support/Claude/config.json"), "cfg");
    // The link comes back as a link with its original relative text, not as a copy of the file it
    // points to.
    EXPECT_EQ(fs::read_symlink(h / ".zshrc"), "dotfiles/zshrc");
}

TEST(ThoroughClean, FailuresBeforeAnyDeletion) {
    {
        ThoroughRig rig;
        // A plain file where the Desktop folder belongs leaves nowhere to put the archive.
        spit(rig.home / "Desktop", "a file");
        spit(rig.home / ".claude.json", "{}");
        spit(rig.home / ".zshrc", "export ANTHROPIC_API_KEY=k\n");
        // Taken after the setup and compared after the run, so it covers the whole home and not
        // just the three files written here.
        const std::string before = testing::listing(rig.home);
        const json got = rig.thorough();
        EXPECT_EQ(got["ok"], false);
        EXPECT_EQ(got["error_code"], "BACKUP_VERIFY_FAILED");
        EXPECT_EQ(got["backup_path"], nullptr);
        EXPECT_EQ(got["summary"], nullptr);
        // is_string() has to come first, since get would throw on a null detail.
        EXPECT_TRUE(got["detail"].is_string() && !got["detail"].get<std::string>().empty()) << got.dump();
        EXPECT_EQ(testing::listing(rig.home), before);
        EXPECT_EQ(rig.hooks->events().back().event, "state:changed");
    }
    {
        ThoroughRig rig;  // a key that cannot be kept stops the run first
        fs::rename(rig.data, rig.tmp / "data-aside");
        // With a file in place of the data folder, no path below it can be created, so the key has
        // nowhere to go.
        spit(rig.data, "not a folder");
        spit(rig.home / ".claude.json", "{}");
        const json got = rig.thorough();
        EXPECT_EQ(got["error_code"], "BACKUP_VERIFY_FAILED");
        EXPECT_TRUE(fs::exists(rig.home / ".claude.json"));
        // The key is dealt with before the Desktop is touched, so this failure does not even leave
        // an empty folder.
        EXPECT_FALSE(fs::exists(rig.home / "Desktop"));
    }
}

TEST(ThoroughClean, ArchivesOfOneMinuteAreNumbered) {
    ThoroughRig rig;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        const json got = rig.thorough();
        // A failed run leaves the test here, so names holds three entries by the time it is
        // indexed.
        ASSERT_EQ(got["ok"], true);
        names.push_back(fs::path(got["backup_path"].get<std::string>()).filename().string());
    }
    // Unless the minute turned meanwhile, the second and third are numbered.
    if (names[0].substr(0, 27) == names[2].substr(0, 27)) {
        EXPECT_TRUE(names[1].ends_with("-2.vlbak")) << names[1];
        EXPECT_TRUE(names[2].ends_with("-3.vlbak")) << names[2];
    }
}

TEST(ThoroughClean, ProjectItemsOutsideTheHomeStay) {
    ThoroughRig rig;
    const fs::path inside = rig.home / "code/app";
    const fs::path outside = rig.tmp / "elsewhere";
    spit(inside / ".mcp.json", "{}");
    spit(outside / ".claude/x", "x");
    // The keys of "projects" are the project paths: one inside the home, one outside it, and
    // "rel", which is not absolute and is passed over.
    spit(rig.home / ".claude.json",
         json{{"projects", {{inside.string(), json::object()}, {outside.string(), json::object()}, {"rel", 1}}}}.dump());
    const json got = rig.thorough({{"include_project_dirs", true}});
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_FALSE(fs::exists(inside / ".mcp.json"));
    EXPECT_TRUE(fs::exists(outside / ".claude/x"));
    // The whole list is compared: the outside project gives one warning and the relative key none.
    EXPECT_EQ(got["report"]["warnings"],
              json::array({"project outside home, not backed up: " + (outside / ".claude").string()}));
}

// The user's own files are read without waiting on a pipe or reading a
// device without end: the run goes on as if they held nothing.
TEST(ThoroughClean, APlantedClaudeJsonOrStartupFileIsNotRead) {
    for (auto what : testing::kPlanted) {
        SCOPED_TRACE(testing::planted_name(what));
        ThoroughRig rig;
        testing::plant(rig.home / ".claude.json", what);
        testing::plant(rig.home / ".zshrc", what);
        // Asking for project folders gives the run a reason to look into .claude.json, so both
        // planted files matter.
        const json got = rig.thorough({{"include_project_dirs", true}});
        ASSERT_EQ(got["ok"], true) << got.dump();
        EXPECT_EQ(got["report"]["commented"], json::array()) << got.dump();
    }
}

// The daemon's own "ok" is what the report passes on as "remarked". Where no daemon is started, as
// in the empty home test, it is false.
TEST(ThoroughClean, FenceAnswerIsRemarked) {
    for (const bool answer : {true, false}) {
        ThoroughRig rig;
        testing::FakeDaemon daemon(rig.tmp / "d.sock", testing::fix_script(testing::fix_result(json{{"ok", answer}})));
        const json got = rig.thorough();
        EXPECT_EQ(got["report"]["remarked"], answer);
        const auto fixes = testing::fix_requests(daemon);
        // One request for either answer: a refusal is not tried again.
        ASSERT_EQ(fixes.size(), 1u);
        EXPECT_EQ(fixes[0]["item_id"], "entries");
    }
}

TEST(ThoroughClean, InstallFailureSummary) {
    ThoroughRig rig;
    // The lambda limits the failing mode to this one run, as the variable is put back when it
    // returns.
    const json got = [&] {
        testing::ScopedEnv mode("FAKE_INSTALLER_MODE", "fail");
        return rig.thorough();
    }();
    EXPECT_EQ(got["report"]["install_error"], "installer failed: two | three | four");
    // An installer that ran and failed is not the network's doing: the
    // summary gives its own reason.
    EXPECT_EQ(got["summary"],
              "Everything old is gone, but the official latest version did not install: the official installer "
              "failed. Backup on the desktop; press \"Back up, then clean\" again to reinstall.");
    EXPECT_EQ(got["summary"].get<std::string>().find("network"), std::string::npos);
}

TEST(ThoroughPieces, CommentingOutLines) {
    const struct {
        std::string in;
        std::string out;
        std::vector<std::size_t> lines;
    } cases[] = {
        {"", "", {}},
        {"ANTHROPIC_MODEL=x", "# brenmoor: ANTHROPIC_MODEL=x", {1}},
        {"set -x ANTHROPIC_SMALL_FAST_MODEL y\r\n", "# brenmoor: set -x ANTHROPIC_SMALL_FAST_MODEL y\r\n", {1}},
        {"export set -gx ANTHROPIC_MODEL=x\n", "# brenmoor: export set -gx ANTHROPIC_MODEL=x\n", {1}},
        {"ANTHROPIC_MODEL\n", "ANTHROPIC_MODEL\n", {}},
        {"echo ANTHROPIC_MODEL=x\n#ANTHROPIC_MODEL=x\n", "echo ANTHROPIC_MODEL=x\n#ANTHROPIC_MODEL=x\n", {}},
        {"a\n\tANTHROPIC_BASE_URL=\"u\"\n", "a\n# brenmoor: \tANTHROPIC_BASE_URL=\"u\"\n", {2}},
    };
    for (const auto& c : cases) {
        const auto got = thorough::comment_out_text(c.in);
        EXPECT_EQ(got.text, c.out) << c.in;
        EXPECT_EQ(got.lines, c.lines) << c.in;
    }
}

TEST(ThoroughPieces, SkippedFoldersAndProjects) {
    // Cache matches anywhere in the name and in either case, while "logs" and "local" must match
    // in full: "log" and "localstore" below are kept.
    for (const char* name : {"Cache", "GPUCache", "my-cache-dir", "logs", "Service Worker", "shell-snapshots", "local"})
        EXPECT_TRUE(thorough::skip_dir(fs::path("/h") / name)) << name;
    for (const char* name : {"projects", "todos", "localstore", "log"})
        EXPECT_FALSE(thorough::skip_dir(fs::path("/h") / name)) << name;

    testing::TempDir tmp;
    fs::create_directories(tmp / "b");
    fs::create_directories(tmp / "a");
    spit(tmp / "file", "");
    // A list made up only of pairs that start with a string becomes a JSON object, so these are
    // five keys. Just the two existing folders with absolute paths survive.
    const json projects = {{(tmp / "b").string(), 1}, {(tmp / "a").string(), 1}, {(tmp / "file").string(), 1},
                           {"a/relative", 1}, {(tmp / "missing").string(), 1}};
    EXPECT_EQ(thorough::project_paths(projects), (std::vector<fs::path>{tmp / "a", tmp / "b"}));
    EXPECT_TRUE(thorough::project_paths(json::array()).empty());
}

TEST(ThoroughPieces, RemovePath) {
    testing::TempDir tmp;
    spit(tmp / "dir/inner/f", "x");
    spit(tmp / "target", "t");
    fs::create_symlink(tmp / "target", tmp / "link");
    std::vector<std::string> removed, warnings;
    // "missing" lands in neither list: a path that is already gone is not worth a warning.
    for (const char* p : {"dir", "link", "missing"}) thorough::remove_path(tmp.path(), p, removed, warnings);
    EXPECT_EQ(removed, (std::vector<std::string>{(tmp / "dir").string(), (tmp / "link").string()}));
    EXPECT_TRUE(warnings.empty());
    // Removing a link takes away the link alone and leaves its target's content in place.
    EXPECT_EQ(slurp(tmp / "target"), "t");
    // A folder on the way that is a link (swapped in) stops the removal there.
    spit(tmp / "outside/Claude/data", "d");
    fs::create_directories(tmp / "Library");
    fs::create_symlink(tmp / "outside", tmp / "Library/Application Support");
    // The link is in the middle of the path, not at its end, so following it would delete data
    // outside the given home.
    thorough::remove_path(tmp.path(), "Library/Application Support/Claude", removed, warnings);
    EXPECT_EQ(slurp(tmp / "outside/Claude/data"), "d");
    EXPECT_EQ(warnings.size(), 1u);
}

TEST(ThoroughPieces, APlantedStartupFileIsAWarningNotARead) {
    for (auto what : testing::kPlanted) {
        SCOPED_TRACE(testing::planted_name(what));
        testing::TempDir home;
        testing::plant(home / ".zshrc", what);
        std::vector<std::string> commented, warnings;
        // True although nothing was read: an unreadable kind of file is skipped with a warning and
        // does not count as a failure.
        EXPECT_TRUE(thorough::comment_out_file(home.path(), ".zshrc", commented, warnings));
        EXPECT_TRUE(commented.empty());
        ASSERT_EQ(warnings.size(), 1u);
        // rfind with position 0 tests for a prefix: the warning starts with the file's relative
        // name.
        EXPECT_EQ(warnings[0].rfind(".zshrc: ", 0), 0u) << warnings[0];
    }
}

}  // namespace
}  // namespace vorlo
