// clean.run in its normal mode through the dispatcher: the answer, the
// journal and manifest it leaves, the backup folder, the refusals, the carried
// on journal and the daemon's fix.
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backup.hpp"
#include "backend/clean_run.hpp"
#include "backend/real_backend.hpp"
#include "base/text.hpp"
#include "clean_fixture.hpp"
#include "recording_hooks.hpp"
#include "testing/children.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"
#include "testing/hostile.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CleanRig;
using testing::FakeDaemon;
using testing::kLeftover;
using testing::kPlatformItems;
using testing::listing;
using testing::progress_percents;
using testing::FakeRequest;
using testing::FakeStep;
using testing::slurp;
using testing::spit;

TEST(CleanRun, EmptyHomeGoesThroughToDone) {
    CleanRig rig;
    const json got = rig.run();
    EXPECT_EQ(got, (json{{"ok", true},
                         {"backup_path", nullptr},
                         {"error_code", nullptr},
                         {"deleted", json::array()},
                         {"privileged", kPlatformItems},
                         {"excluded", json::array()}}));
    EXPECT_EQ(rig.journal()["phase"], "done");
    EXPECT_EQ(rig.journal()["id"], "normal-1765000000");
    const json manifest = json::parse(slurp(rig.clean_dir() / "clean-manifest.json"));
    EXPECT_EQ(manifest["v"], 1);
    EXPECT_EQ(manifest["id"], "normal-1765000000");
    EXPECT_EQ(manifest["platform"], "macos");
    EXPECT_EQ(manifest["mode"], "normal");
    EXPECT_EQ(manifest["keychain"], json::array());
    EXPECT_FALSE(fs::exists(rig.backups()));

    // 10, the machine's phases (75 while deleting nothing), 99 at most, then 100
    // and the state.
    EXPECT_EQ(progress_percents(*rig.hooks), (std::vector<std::uint32_t>{10, 15, 20, 75, 98, 99, 100}));
    const auto events = rig.hooks->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "state:changed");
    EXPECT_EQ(events[0].payload["text"], "正在盘点要清理的东西…");
    EXPECT_EQ(events[events.size() - 2].payload["text"], "");
}

TEST(CleanRun, LeftoverFolderIsBackedUpThenDeleted) {
    for (const json& mode : {json(nullptr), json("normal"), json("NORMAL"), json("Thorough")}) {
        CleanRig rig;
        rig.leftover();
        const json got = rig.run(mode.is_null() ? json::object() : json{{"mode", mode}});
        EXPECT_EQ(got["ok"], true) << mode;
        EXPECT_EQ(got["deleted"], json::array({kLeftover}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(rig.home / kLeftover)));

        const fs::path dir = rig.backup_dir();
        EXPECT_EQ(got["backup_path"], dir.string());
        const std::string manifest = slurp(dir / "MANIFEST.txt");
        const std::string k = (rig.home / kLeftover).string();
        const std::string stored = "files" + k;
        std::vector<std::string> lines;
        for (auto l : text::lines(manifest)) lines.emplace_back(l);
        ASSERT_EQ(lines.size(), 6u) << manifest;
        EXPECT_EQ(lines[0], "# Brenmoor backup");
        EXPECT_EQ(lines[1], "# original path | backup path | operation | original mode | time");
        EXPECT_TRUE(lines[2].starts_with(k + " | " + stored + " | clean:mac.v5.state (dir) | 0755 | ")) << lines[2];
        EXPECT_TRUE(lines[3].starts_with(k + "/receipt | " + stored + "/receipt | clean:mac.v5.state | 4755 | "))
            << lines[3];
        EXPECT_TRUE(lines[4].starts_with(k + "/shim | " + stored + "/shim | clean:mac.v5.state (symlink -> receipt) | - | "))
            << lines[4];
        EXPECT_TRUE(lines[5].starts_with(k + "/wire | " + stored + "/wire | clean:mac.v5.state (special, not copied) | 0600 | "))
            << lines[5];
        const std::string check = "cd '" + dir.string() + "' && sha256sum --quiet -c SHA256SUMS.txt";
        EXPECT_EQ(std::system(check.c_str()), 0);

        const json m = json::parse(slurp(rig.clean_dir() / "clean-manifest.json"));
        bool found = false;
        for (const auto& e : m["entries"])
            if (e["path"] == "alice/" + std::string(kLeftover) + "/receipt") found = e["mode"] == 2541;
        EXPECT_TRUE(found) << m.dump();
        EXPECT_EQ(rig.journal()["phase"], "done");
    }
}

// A name of 250 bytes is legal: its copy is made and named like any other,
// through a temporary name that fits the limit as well.
TEST(CleanRun, AFileOfALongLegalNameIsBackedUpThenDeleted) {
    CleanRig rig;
    const fs::path file = rig.home / kLeftover / std::string(250, 'n');
    spit(file, "long");
    const json got = rig.run();
    ASSERT_EQ(got["ok"], true) << got;
    EXPECT_FALSE(fs::exists(file));
    const fs::path dir = rig.backup_dir();
    EXPECT_EQ(slurp(dir / ("files" + file.string())), "long");
    EXPECT_NE(slurp(dir / "MANIFEST.txt").find(file.string() + " | files" + file.string() + " | "), std::string::npos);
    const std::string check = "cd '" + dir.string() + "' && sha256sum --quiet --strict -c SHA256SUMS.txt";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

// `make run` lays the home out as on a Mac, <root>/Users/alice, with the
// daemon's install at the root: the table's system rows look below Users/
// and find nothing, so a normal clean takes only what is below the home and
// copies none of the daemon's files (its secrets among them).
TEST(CleanRun, OnTheMakeRunLayoutTheInstallIsSpared) {
    CleanRig rig;
    rig.leftover();
    const fs::path root = rig.tmp.path();
    const std::vector<std::string> install = {
        "Library/Application Support/Brenmoor/main/secrets/proxy.json",
        "usr/local/libexec/brenmoor/main/dormit",
        "Library/LaunchDaemons/app.brenmoor.daemon.plist",
        "Library/Application Support/ClaudeCode/managed-settings.d/zz-brenmoor.json",
        "private/etc/pf.anchors/com.brenmoor",
    };
    for (const auto& f : install) spit(root / f, "{\"pass\":\"hunter2\"}");

    const json got = rig.run();
    EXPECT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got["deleted"], json::array({kLeftover}));
    const json journal = rig.journal();
    for (const auto& t : journal["targets"])
        EXPECT_TRUE(t["path"].get<std::string>().starts_with("alice/")) << t.dump();
    for (const auto& f : install) EXPECT_TRUE(fs::exists(root / f)) << f;
    for (const auto& e : fs::recursive_directory_iterator(rig.backup_dir())) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(slurp(e.path()).find("hunter2"), std::string::npos) << e.path();
    }
}

TEST(CleanRun, PendingJournalWithoutDeletionsIsRefusedUntouched) {
    CleanRig rig;
    rig.leftover();
    rig.pending(JournalPhase::Manifested, {{"alice/" + std::string(kLeftover), "mac.v5.state"}}, {});
    const std::string before = listing(rig.tmp.path());
    const json got = rig.run();
    EXPECT_EQ(got, (json{{"ok", false}, {"error_code", "CLEAN_INTERRUPTED"}, {"backup_path", nullptr}}));
    EXPECT_EQ(listing(rig.tmp.path()), before);
    EXPECT_EQ(rig.hooks->events().back().event, "state:changed");
    EXPECT_EQ(progress_percents(*rig.hooks).back(), 100u);
}

// Shell hooks of another app over the same data whose clean holds at its
// first progress event until let go: a clean still running.
class HeldHooks final : public ShellHooks {
public:
    void emit(std::string_view event, const json&) override {
        if (event != "progress") return;
        std::unique_lock lock(mutex_);
        if (reached_) return;
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void apply_autostart(bool) override {}
    bool open_url(std::string_view) override { return false; }
    std::optional<fs::path> app_data_dir() const override { return std::nullopt; }
    std::optional<fs::path> resource_dir() const override { return std::nullopt; }
    std::string app_version() const override { return "0.1.7"; }

    void wait_reached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reached_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool released_ = false;
};

// A second clean asked for while one runs, in this app or another over the
// same data: it answers that a clean is already running and touches nothing,
// and the first goes on to its end.
TEST(CleanRun, ASecondCleanWhileOneRunsIsBusy) {
    CleanRig rig;
    rig.leftover();
    BackendConfig c = rig.backend->config();
    auto other = RealBackend::create(c, BackendSeams{.unix_now = [] { return testing::kNow; }});
    auto held = std::make_shared<HeldHooks>();
    other->start(held);
    json first;
    std::thread running([&] {
        auto got = other->call("clean.run", json::object());
        if (got.ok()) first = *got;
    });
    held->wait_reached();
    const std::string before = listing(rig.tmp.path());
    const json busy = {{"ok", false}, {"error_code", "CLEAN_BUSY"}, {"backup_path", nullptr}};
    EXPECT_EQ(rig.run(), busy);
    auto again = other->call("clean.run", json::object());
    EXPECT_EQ(again.ok() ? json(*again) : json(), busy);
    EXPECT_EQ(listing(rig.tmp.path()), before);
    held->release();
    running.join();
    EXPECT_EQ(first["ok"], true) << first.dump();
    EXPECT_FALSE(fs::exists(rig.home / kLeftover));
    // Once it ended, the next clean runs.
    EXPECT_EQ(rig.run()["ok"], true);
}

TEST(CleanRun, FileOverTheCapStopsBeforeAnyDeletion) {
    CleanRig rig;
    rig.leftover();
    spit(rig.home / kLeftover / "big", std::string(9 * 1024 * 1024, 'x'));
    const json got = rig.run();
    EXPECT_EQ(got, (json{{"ok", false}, {"error_code", "CLEAN_INTERRUPTED"}, {"backup_path", nullptr}}));
    EXPECT_TRUE(fs::exists(rig.home / kLeftover / "big"));
    EXPECT_EQ(rig.journal()["phase"], "scanned");
    EXPECT_TRUE(clean::journal_pending(rig.clean_dir()));
    // Nothing was deleted, so the copies made so far protect nothing: gone.
    EXPECT_TRUE(fs::is_empty(rig.backups()));
}

TEST(CleanRun, PendingJournalWithDeletionsIsCarriedToTheEnd) {
    CleanRig rig;
    rig.leftover();
    const std::string agents = "Library/LaunchAgents/com.harrowvane.a.plist";
    const std::string shortcut = "Desktop/a（隧道）.command";
    const std::string gone = "Library/LaunchAgents/com.harrowvane.b.plist";
    Journal j = rig.pending(JournalPhase::Deleting,
                            {{"alice/" + agents, "mac.v5.agent"},
                             {"alice/" + shortcut, "mac.v5.shortcuts"},
                             {"alice/" + std::string(kLeftover), "mac.v5.state"},
                             {"alice/" + gone, "mac.v5.agent"}},
                            {"alice/" + agents, "alice/" + shortcut});
    const json got = rig.run();
    EXPECT_EQ(got["ok"], true) << got;
    EXPECT_EQ(got["deleted"], (json{agents, shortcut, kLeftover, gone}));
    EXPECT_FALSE(fs::exists(rig.home / kLeftover));
    EXPECT_EQ(rig.journal()["phase"], "done");
    EXPECT_EQ(rig.journal()["id"], j.id);
    // Only what was still there is in the new backup folder.
    const std::string manifest = slurp(rig.backup_dir() / "MANIFEST.txt");
    EXPECT_NE(manifest.find("clean:mac.v5.state (dir)"), std::string::npos);
    EXPECT_EQ(manifest.find("clean:mac.v5.agent"), std::string::npos);
}

// A normal clean run in a process of its own whose file writes are capped
// at 64 KiB: the copy of a 1 MiB file kills it (SIGXFSZ) in the backup.
void run_killed_in_backup(CleanRig& rig) {
    spit(rig.home / kLeftover / "zz-big", std::string(1 << 20, 'b'));
    const auto r = testing::run_program({VORLO_CLEAN_CHILD, rig.home.string(), rig.data.string(), "65536"},
                                        {"TZ=UTC"}, "");
    ASSERT_EQ(r.status, 128 + SIGXFSZ) << r.out << r.err;
    const json j = rig.journal();
    ASSERT_TRUE(j.contains("backup_dir")) << j.dump(2);
    const fs::path partial = j["backup_dir"].get<std::string>();
    EXPECT_TRUE(fs::exists(partial / "files"));
    EXPECT_FALSE(fs::exists(partial / "MANIFEST.txt"));
}

std::vector<fs::path> backup_folders(const CleanRig& rig) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(rig.backups())) out.push_back(e.path());
    return out;
}

TEST(CleanRun, ACleanKilledInItsBackupLeavesNoUnlabelledCopy) {
    {
        // Nothing deleted yet: the next clean refuses, removing only the
        // unfinished folder, the rollback clears the journal, and a clean
        // after it runs through.
        CleanRig rig;
        rig.leftover();
        run_killed_in_backup(rig);
        EXPECT_EQ(rig.journal()["phase"], "scanned");
        const std::string before = listing(rig.home / kLeftover) + listing(rig.clean_dir());
        EXPECT_EQ(rig.run(), (json{{"ok", false}, {"error_code", "CLEAN_INTERRUPTED"}, {"backup_path", nullptr}}));
        EXPECT_EQ(listing(rig.home / kLeftover) + listing(rig.clean_dir()), before);
        EXPECT_TRUE(backup_folders(rig).empty());

        auto rolled = rig.backend->call("clean.restore", json::object());
        ASSERT_TRUE(rolled.ok());
        EXPECT_EQ(json(*rolled), (json{{"ok", true}, {"error_code", nullptr}}));
        EXPECT_EQ(rig.journal()["phase"], "rolled_back");
        EXPECT_FALSE(rig.journal().contains("backup_dir"));
        EXPECT_TRUE(backup_folders(rig).empty());
        EXPECT_TRUE(fs::exists(rig.home / kLeftover / "zz-big"));

        const json got = rig.run();
        EXPECT_EQ(got["ok"], true) << got;
        ASSERT_EQ(backup_folders(rig).size(), 1u);
        EXPECT_TRUE(fs::exists(rig.backup_dir() / "MANIFEST.txt"));
    }
    {
        // A carried-on clean killed in its backup: the next clean removes the
        // unfinished folder and finishes with one complete backup.
        CleanRig rig;
        rig.leftover();
        rig.pending(JournalPhase::Deleting,
                    {{"alice/Library/LaunchAgents/com.harrowvane.a.plist", "mac.v5.agent"},
                     {"alice/" + std::string(kLeftover), "mac.v5.state"}},
                    {"alice/Library/LaunchAgents/com.harrowvane.a.plist"});
        run_killed_in_backup(rig);
        EXPECT_EQ(rig.journal()["phase"], "deleting");
        const json got = rig.run();
        EXPECT_EQ(got["ok"], true) << got;
        EXPECT_FALSE(fs::exists(rig.home / kLeftover));
        EXPECT_EQ(rig.journal()["phase"], "done");
        EXPECT_FALSE(rig.journal().contains("backup_dir"));
        ASSERT_EQ(backup_folders(rig).size(), 1u);
        EXPECT_EQ(got["backup_path"], rig.backup_dir().string());
        EXPECT_NE(slurp(rig.backup_dir() / "SHA256SUMS.txt").find("zz-big"), std::string::npos);
    }
}

// The journal's bytes as its first save wrote them: without the backup
// folder's name, which a later save adds.
std::size_t first_save_size(const CleanRig& rig) {
    auto j = nlohmann::ordered_json::parse(slurp(rig.clean_dir() / "clean-journal.json"));
    j.erase("backup_dir");
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size();
}

// A disk that fills up between the journal's first save and the one that
// names the backup folder, or in the backup's copies: nothing is deleted, no
// temporary file stays, and after the rollback and a good clean the backups
// hold exactly one folder, with its MANIFEST.txt.
TEST(CleanRun, AFullDiskLeavesNoUnnamedFolderOrTemporaryFile) {
    CleanRig rig;
    spit(rig.home / kLeftover / "big", std::string(64 << 10, 'b'));
    const json refused = {{"ok", false}, {"error_code", "CLEAN_INTERRUPTED"}, {"backup_path", nullptr}};
    auto clean_dir_names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(rig.clean_dir())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto roll_back = [&] {
        auto rolled = rig.backend->call("clean.restore", json::object());
        ASSERT_TRUE(rolled.ok());
        EXPECT_EQ((*rolled)["ok"], true) << rolled->dump();
    };
    // In the copies: the failed backup is removed at once.
    {
        testing::FileSizeCap full(16 << 10);
        EXPECT_EQ(rig.run(), refused);
    }
    EXPECT_TRUE(fs::exists(rig.home / kLeftover / "big"));
    EXPECT_TRUE(fs::is_empty(rig.backups()));
    EXPECT_EQ(clean_dir_names(), std::vector<std::string>{"clean-journal.json"});
    const std::size_t first = first_save_size(rig);
    roll_back();
    EXPECT_TRUE(fs::is_empty(rig.backups()));
    // At the save that names the folder: no folder is made at all.
    {
        testing::FileSizeCap full(first + 8);
        EXPECT_EQ(rig.run(), refused);
    }
    EXPECT_EQ(rig.journal()["phase"], "scanned");
    EXPECT_FALSE(rig.journal().contains("backup_dir"));
    EXPECT_EQ(clean_dir_names(), std::vector<std::string>{"clean-journal.json"});
    EXPECT_TRUE(fs::is_empty(rig.backups()));
    roll_back();
    const json got = rig.run();
    EXPECT_EQ(got["ok"], true) << got;
    ASSERT_EQ(backup_folders(rig).size(), 1u);
    EXPECT_TRUE(fs::exists(rig.backup_dir() / "MANIFEST.txt"));
    EXPECT_FALSE(fs::exists(rig.home / kLeftover));
}

struct FixCase {
    const char* name;
    testing::FixAnswer answer;
    bool want;
};

TEST(CleanRun, AsksTheDaemonForTheFenceWhenItAnswers) {
    const FixCase cases[] = {
        {"ok", testing::fix_result(json{{"ok", true}}), true},
        {"not ok", testing::fix_result(json{{"ok", false}}), true},
        {"error", testing::fix_refused, false},
    };
    for (const auto& c : cases) {
        CleanRig rig;
        FakeDaemon daemon(rig.tmp / "d.sock", testing::fix_script(c.answer));
        const json got = rig.run();
        ASSERT_TRUE(got.contains("daemon_fix")) << c.name << got;
        EXPECT_EQ(got["daemon_fix"], c.want) << c.name;
        EXPECT_EQ(testing::fix_requests(daemon),
                  (std::vector<json>{{{"item_id", "fence_and_residue"}, {"lang", "zh-CN"}}}))
            << c.name;
    }
}

TEST(CleanRun, DaemonHealthFixReadsOk) {
    const FixCase cases[] = {
        {"ok", testing::fix_result(json{{"ok", true}}), true},
        {"no ok", testing::fix_result(json{{"fixed", 1}}), true},
        {"null", testing::fix_result(nullptr), true},
        {"ok false", testing::fix_result(json{{"ok", false}}), false},
        {"error", testing::fix_refused, false},
    };
    for (const auto& c : cases) {
        CleanRig rig;
        FakeDaemon daemon(rig.tmp / "d.sock", testing::fix_script(c.answer));
        EXPECT_EQ(clean::daemon_health_fix(*rig.backend, json{{"item_id", "entries"}}), c.want) << c.name;
    }
    CleanRig alone;
    EXPECT_FALSE(clean::daemon_health_fix(*alone.backend, json{{"item_id", "entries"}}));
}

}  // namespace
}  // namespace vorlo
