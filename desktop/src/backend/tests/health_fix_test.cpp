// "health.fix": line fixes with their backups, the sign-in file's mode, the
// result's keys, and the pieces the executor is made of.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "backend/health_fix.hpp"
#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "os/files.hpp"
#include "testing/proxy_free_env.hpp"
#include "recording_hooks.hpp"
#include "testing/fake_daemon.hpp"
#include "testing/files.hpp"
#include "testing/hostile.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Member order matters here. env is set up before the rig and the backend are built and goes away
// after them, and b, declared last, is released first, while the rig and the hooks still exist.
struct FixRig {
    testing::ProxyFreeEnv env;
    testing::BackendRig rig;
    std::shared_ptr<testing::RecordingHooks> hooks = std::make_shared<testing::RecordingHooks>();
    std::shared_ptr<RealBackend> b;

    FixRig() {
        fs::create_directories(rig.data());
        fs::create_directories(home());
        b = rig.make();
        // Started with the recorder attached, so state_events() counts from the very beginning of
        // a test.
        b->start(hooks);
    }
    fs::path home() const { return rig.config().home; }
    fs::path backups() const { return home() / backup::kBackupsDir; }

    CallResult fix(const json& args) { return b->call("health.fix", args); }
    std::size_t state_events() const {
        std::size_t n = 0;
        for (const auto& e : hooks->events())
            if (e.event == "state:changed") ++n;
        return n;
    }
    // The fix ids of the row's automatic line fixes, as a scan now sees them.
    std::vector<std::string> fix_ids(HealthRowId id) {
        // Runs a new scan on each call, so a test can compare the ids before and after a fix.
        // Fixes of the RevealFile kind are skipped, because they are not automatic.
        auto req = health::scan_request(*b, false);
        std::vector<std::string> out;
        for (const auto& row : health_scan::run(req).report.rows)
            if (row.id == id)
                for (const auto& d : row.details)
                    if (d.fix_id && !std::holds_alternative<RevealFile>(d.fix->kind)) out.push_back(*d.fix_id);
        return out;
    }
    std::string manifest(const json& result) const {
        // Needs a result with a real backup: backup_path is null when nothing was backed up, and
        // reading null as a string throws.
        return testing::slurp(fs::path(result["backup_path"].get<std::string>()) / "MANIFEST.txt");
    }
};

TEST(HealthFix, RejectsAnUnreadRowId) {
    FixRig r;
    // A wrong case, a number, a missing id and args that are not an object at all are refused
    // alike, as an error and not as a result object with ok false.
    for (const json& args : {json::object(), json{{"item_id", "Entries"}}, json{{"item_id", 3}}, json(nullptr)}) {
        auto got = r.fix(args);
        ASSERT_FALSE(got) << args.dump();
        EXPECT_EQ(json(got.error()), json({{"code", "UNKNOWN_SETTING"}})) << args.dump();
    }
    // The row id may also come as an object whose single key is the id, here {"exit_and_dns":
    // null}. It is read like the plain text "exit_and_dns".
    auto read = r.fix(json{{"item_id", {{"exit_and_dns", nullptr}}}});
    ASSERT_TRUE(read);
    // No exit set: a warn row with nothing the app can repair.
    EXPECT_FALSE((*read)["ok"].get<bool>()) << read->dump();
    EXPECT_EQ((*read)["error_code"], "NOT_FIXABLE");
    // Neither the refusals nor the NOT_FIXABLE answer changed anything, so no state is announced.
    EXPECT_EQ(r.state_events(), 0u);
}

TEST(HealthFix, CommentsOutAProxyLineWithABackup) {
    FixRig r;
    const fs::path rc = r.home() / ".zshrc";
    testing::spit(rc, "# mine\nalias ll='ls -l'\nexport HTTPS_PROXY=\"http://10.0.0.1:8080\"\necho hi\n");
    ::chmod(rc.c_str(), 0640);
    // Taken before the fix: once the line is a comment the scan no longer reports it, and its id
    // could not be looked up any more.
    auto ids = r.fix_ids(HealthRowId::ExitAndDns);
    ASSERT_EQ(ids.size(), 1u);

    auto got = r.fix(json{{"item_id", "exit_and_dns"}});
    ASSERT_TRUE(got);
    const json res = *got;
    std::vector<std::string> keys;
    // Walks the answer itself and not the copy in res, because json sorts its keys and would pass
    // in any order.
    for (auto it = got->begin(); it != got->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"backup_path", "daemon", "detail", "error_code", "failed", "fixed", "ok",
                                              "rechecked", "row"}));
    EXPECT_EQ(res["fixed"], json({ids[0]})) << res.dump();
    EXPECT_TRUE(res["ok"].get<bool>());
    EXPECT_TRUE(res["rechecked"].get<bool>());
    EXPECT_EQ(res["error_code"], nullptr);
    EXPECT_EQ(testing::slurp(rc),
              "# mine\nalias ll='ls -l'\n# brenmoor: export HTTPS_PROXY=\"http://10.0.0.1:8080\"\necho hi\n");
    // 0640 is set on purpose: a rewrite through a new file that did not carry the mode over would
    // leave whatever mode a new file gets.
    EXPECT_EQ(testing::mode_of(rc), 0640u);
    EXPECT_FALSE(testing::temp_left_beside(rc));
    EXPECT_NE(r.manifest(res).find(rc.string() + " | "), std::string::npos);
    EXPECT_NE(r.manifest(res).find("comment_out_line:3"), std::string::npos);
    // The row in the answer comes from the recheck after the fix, so the address of the repaired
    // line must be gone from it.
    EXPECT_EQ(res["row"].dump().find("10.0.0.1"), std::string::npos) << res["row"].dump();
    EXPECT_EQ(r.state_events(), 1u);
}

TEST(HealthFix, RewritesTheTargetOfALinkedStartupFile) {
    FixRig r;
    const fs::path real = r.home() / "dotfiles/zshrc";
    fs::create_directories(real.parent_path());
    testing::spit(real, "a=1\nb=2\nexport HTTPS_PROXY=\"http://10.0.0.1:8080\"\n");
    fs::create_symlink(real, r.home() / ".zshrc");
    auto got = r.fix(json{{"item_id", "exit_and_dns"}});
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)["ok"].get<bool>()) << got->dump();
    // Renaming the new file over ~/.zshrc would replace the link with a plain file and leave the
    // real one unfixed. The rewrite has to happen at the link's target.
    EXPECT_TRUE(fs::is_symlink(r.home() / ".zshrc"));
    EXPECT_EQ(testing::slurp(real), "a=1\nb=2\n# brenmoor: export HTTPS_PROXY=\"http://10.0.0.1:8080\"\n");
    // The manifest names the link in addition to the line, so a reader can see through which
    // startup file the target was reached.
    EXPECT_NE(r.manifest(json(*got)).find("comment_out_line:3 (via " + (r.home() / ".zshrc").string() + ")"),
              std::string::npos);
}

// Links planted at the temporary names the rewrite takes next: none is
// written through, each is passed over for a fresh name.
TEST(HealthFix, ALinkAtTheTemporaryNameIsNotFollowed) {
    FixRig r;
    const fs::path rc = r.home() / ".zshrc";
    testing::spit(rc, "export HTTPS_PROXY=\"http://10.0.0.1:8080\"\n");
    // All planted links point to this one file, so a single write through any of them would show
    // as a change of "keep".
    const fs::path victim = r.rig.dir / "victim";
    testing::spit(victim, "keep");
    // The counter after the one this name shows, as far as the backup's own
    // writes in between may take it.
    const std::string next = os::temp_leaf(".zshrc");
    // Cuts the name before its counter. The last 4 characters are ".tmp", so the search for a dot
    // starts at the one before them: in "x.12.tmp" it finds the dot at 1 and the stem is "x.".
    // stoul then reads "12.tmp" up to the dot and gives 12.
    const std::string stem = next.substr(0, next.rfind('.', next.size() - 5) + 1);
    const unsigned from = std::stoul(next.substr(stem.size()));
    std::vector<fs::path> links;
    // Covers the next 40 counters. If the fix takes more temporary names than that before it
    // rewrites .zshrc, the rewrite meets no link and the test no longer shows anything.
    for (unsigned n = from + 1; n <= from + 40; ++n) {
        links.push_back(rc.parent_path() / (stem + std::to_string(n) + ".tmp"));
        fs::create_symlink(victim, links.back());
    }
    auto got = r.fix(json{{"item_id", "exit_and_dns"}});
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)["ok"].get<bool>()) << got->dump();
    EXPECT_EQ(testing::slurp(victim), "keep");
    EXPECT_EQ(testing::slurp(rc), "# brenmoor: export HTTPS_PROXY=\"http://10.0.0.1:8080\"\n");
    // The links must still be links: passing one over means choosing another name, not deleting or
    // replacing what is there.
    for (const auto& l : links) EXPECT_TRUE(fs::is_symlink(l)) << l;
}

TEST(HealthFix, OneLineFailsAndTheOtherIsFixed) {
    FixRig r;
    const fs::path big = r.home() / ".zshrc";
    std::string text = "export HTTPS_PROXY=\"http://10.0.0.1:8080\"\n";
    // 9 << 20 is 9437184 bytes on the second line. The proxy line before it is still found by the
    // scan, but the rewrite refuses the file for its size, which gives one certain failure.
    text.append(9u << 20, '#');
    text += "\n";
    testing::spit(big, text);
    testing::spit(r.home() / ".bashrc", "export HTTP_PROXY=http://10.0.0.2:3128\n");
    auto got = r.fix(json{{"item_id", "exit_and_dns"}});
    ASSERT_TRUE(got);
    const json res = *got;
    EXPECT_FALSE(res["ok"].get<bool>());
    // One failed line makes the whole answer a failure, even though the other was repaired. The
    // fixed and failed lists tell which is which.
    EXPECT_EQ(res["error_code"], "INTERNAL_ERROR");
    ASSERT_EQ(res["failed"].size(), 1u) << res.dump();
    EXPECT_EQ(res["failed"][0]["reason"], "too large: " + big.string());
    EXPECT_EQ(res["fixed"].size(), 1u);
    EXPECT_EQ(testing::slurp(r.home() / ".bashrc"), "# brenmoor: export HTTP_PROXY=http://10.0.0.2:3128\n");
    // Something was changed, so one state follows in spite of the failure, and just one for the
    // whole call, not one per line.
    EXPECT_EQ(r.state_events(), 1u);
}

TEST(HealthFix, ARequestedDetailAloneOrNotFound) {
    FixRig r;
    testing::spit(r.home() / ".zshrc", "export HTTPS_PROXY=\"http://10.0.0.1:8080\"\n");
    testing::spit(r.home() / ".bashrc", "export HTTP_PROXY=http://10.0.0.2:3128\n");
    auto ids = r.fix_ids(HealthRowId::ExitAndDns);
    ASSERT_EQ(ids.size(), 2u);
    // detail takes a fix id as the scan reports it and limits the call to that one fix, while the
    // row as a whole still has another open.
    auto got = r.fix(json{{"item_id", "exit_and_dns"}, {"detail", ids[0]}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["fixed"], json({ids[0]}));
    // This also shows that ids are stable: the untouched line keeps the same id after the other
    // file was rewritten, so a caller can use ids from an earlier scan.
    EXPECT_EQ(r.fix_ids(HealthRowId::ExitAndDns), std::vector<std::string>{ids[1]});

    // An id the scan does not hold is an answer with ok false, not a refusal, and it still carries
    // the row so that the caller can show the current state.
    auto missing = r.fix(json{{"item_id", "exit_and_dns"}, {"detail", "000000000000"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)["error_code"], "NOT_IMPLEMENTED");
    EXPECT_EQ((*missing)["detail"], "FIX_NOT_FOUND");
    EXPECT_TRUE((*missing)["row"].is_object());
    EXPECT_FALSE((*missing)["ok"].get<bool>());
}

TEST(HealthFix, TightensTheSignInFile) {
    FixRig r;
    const fs::path cred = r.home() / ".claude/.credentials.json";
    fs::create_directories(cred.parent_path());
    testing::spit(cred, "{}");
    ::chmod(cred.c_str(), 0644);
    auto got = r.fix(json{{"item_id", "credentials"}});
    ASSERT_TRUE(got);
    // The sign-in file has a single repair, so its id is the fixed word "chmod" and not an id
    // taken from the scan.
    EXPECT_EQ((*got)["fixed"], json({"chmod"})) << got->dump();
    EXPECT_TRUE((*got)["ok"].get<bool>());
    EXPECT_EQ(testing::mode_of(cred), 0600u);
    const std::string line = r.manifest(json(*got));
    // The leading newline ties the match to the start of a manifest line. The entry gives the old
    // and the new mode, which is what is needed to undo the change by hand.
    EXPECT_NE(line.find("\n" + cred.string() + " | - | chmod 0644 -> 0600 | 0644 | "), std::string::npos) << line;

    // Already private: done, nothing backed up, the folder removed.
    auto again = health::apply_fix(FixContext{health::scan_request(*r.b, false), std::nullopt, std::nullopt, nullptr},
                                   HealthRowId::Credentials);
    EXPECT_TRUE(again.ok);
    // Both forms are accepted: the repair may report itself as done or not be attempted at all.
    // What counts is that no backup folder is named, since nothing was changed.
    EXPECT_TRUE(again.fixed.empty() || again.fixed == std::vector<std::string>{"chmod"});
    EXPECT_FALSE(again.backup_path);
}

// A full disk (no file may grow past a few bytes): the manifest cannot
// record the sign-in file's mode, so the app leaves it as it is (a change is
// made only once its backup names it) and says so; no backup folder is left.
TEST(HealthFix, AFullDiskLeavesTheModeUnrecordedAndUnchanged) {
    FixRig r;
    const fs::path cred = r.home() / ".claude/.credentials.json";
    testing::spit(cred, "{}");
    ::chmod(cred.c_str(), 0644);
    json got;
    {
        // The cap lasts for this block only. The result is copied out so that the checks below run
        // with it lifted.
        testing::FileSizeCap full(16);
        auto res = r.fix(json{{"item_id", "credentials"}});
        ASSERT_TRUE(res);
        got = *res;
    }
    // The recorded mode is the only way back, so the order is manifest first, chmod second. When
    // the first step fails the second must not run.
    EXPECT_EQ(testing::mode_of(cred), 0644u);
    EXPECT_EQ(got["fixed"], json::array()) << got.dump();
    ASSERT_FALSE(got["failed"].empty()) << got.dump();
    EXPECT_EQ(got["failed"][0]["fix_id"], "chmod");
    EXPECT_TRUE(got["failed"][0]["reason"].get<std::string>().starts_with("io: ")) << got.dump();
    EXPECT_FALSE(got["ok"].get<bool>());
    EXPECT_EQ(got["backup_path"], nullptr);
    std::error_code ec;
    // With an error code given, is_empty returns false for a missing folder. The backups folder
    // itself must therefore exist and hold nothing, so the session's own folder was removed again.
    EXPECT_TRUE(fs::is_empty(r.backups(), ec)) << r.backups();
}

// The backups folder, or the folder above it, swapped for a link to a folder
// outside the home while fixes run: no copy or manifest ever lands outside.
TEST(HealthFix, ABackupsFolderSwappedForALinkLeadsNothingOut) {
    // The link replaces either the last folder of the path or its parent. Checking only the last
    // one would miss the second case.
    for (const char* swapped : {"Library/Application Support/Brenmoor/backups", "Library/Application Support/Brenmoor"}) {
        SCOPED_TRACE(swapped);
        FixRig r;
        const fs::path outside = r.rig.config().data_dir.parent_path() / "outside";
        fs::create_directories(outside);
        fs::create_directories(r.backups());
        testing::LinkSwapper swapper(r.home() / swapped, outside);
        swapper.start();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
        int fixes = 0;
        // Runs for 800 ms, and longer if needed until at least one swap and one fix have happened.
        // Without those two conditions a slow machine could pass having tested nothing.
        while (std::chrono::steady_clock::now() < until || swapper.swaps() == 0 || fixes == 0) {
            // Written again in every round, because a repaired line leaves nothing for the next
            // fix to back up.
            testing::spit(r.home() / ".zshrc", "export HTTPS_PROXY=\"http://10.0.0.1:8080\"\n");
            // Only that an answer comes back is required. A fix may well fail while the folder is
            // a link, and that is accepted as long as nothing lands outside.
            ASSERT_TRUE(r.fix(json{{"item_id", "exit_and_dns"}}));
            ++fixes;
        }
        // Stopped before the check, so that the outside folder is looked at when nothing is being
        // swapped any more.
        swapper.stop();
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(outside, ec)) << outside;
    }
}

// A start-up file whose rewrite fails on a full disk stays as it was, and no
// temporary file is left beside it.
TEST(HealthFix, AFailedRewriteLeavesNoTemporaryFile) {
    FixRig r;
    const fs::path rc = r.home() / ".zshrc";
    // 42 bytes with the newline, so the cap below is 46. The 42-byte copy fits, but the prefix "#
    // brenmoor: " adds 12 bytes and the rewritten file would need 54.
    const std::string text = "export HTTPS_PROXY=\"http://10.0.0.1:8080\"\n";
    testing::spit(rc, text);
    json got;
    {
        // Room for the backup copy, not for the longer rewritten file.
        testing::FileSizeCap full(text.size() + 4);
        auto res = r.fix(json{{"item_id", "exit_and_dns"}});
        ASSERT_TRUE(res);
        got = *res;
    }
    // The original must be complete and not cut short, so the new text cannot be written over it
    // in place. It may only take the old file's position once it is fully written.
    EXPECT_EQ(testing::slurp(rc), text);
    EXPECT_FALSE(got["ok"].get<bool>()) << got.dump();
    EXPECT_FALSE(testing::temp_left_beside(r.home() / ".zshrc"));
}

TEST(HealthFix, SettlesTheAnswerFromWhatWasDone) {
    const json yes = {{"ok", true}};
    // The order of the rules can be read from the cases. Any failed fix gives INTERNAL_ERROR,
    // whatever the daemon said. Otherwise an answer from the daemon decides, and without one a
    // needed daemon gives DAEMON_NOT_RUNNING. The row's level counts only when nothing was fixed
    // and no daemon was needed.
    const struct {
        const char* name;
        int fixed, failed;
        std::optional<json> daemon;  // present: the daemon was asked
        // True when the repair depends on the daemon. Together with an empty daemon field it means
        // that the daemon should have been asked and could not be.
        bool needed;
        HealthLevel level;
        bool ok;
        std::optional<std::string> code;
    } cases[] = {
        {"fixed", 1, 0, std::nullopt, false, HealthLevel::Warn, true, std::nullopt},
        {"fixed and failed", 1, 1, std::nullopt, false, HealthLevel::Warn, false, "INTERNAL_ERROR"},
        {"failed, daemon needed but absent", 0, 1, std::nullopt, true, HealthLevel::Warn, false, "INTERNAL_ERROR"},
        {"nothing, daemon absent", 0, 0, std::nullopt, true, HealthLevel::Error, false, "DAEMON_NOT_RUNNING"},
        {"nothing, row ok", 0, 0, std::nullopt, false, HealthLevel::Ok, true, std::nullopt},
        {"nothing, row warn", 0, 0, std::nullopt, false, HealthLevel::Warn, false, "NOT_FIXABLE"},
        {"daemon has no repair either", 0, 0, json{{"ok", false}, {"error_code", "NOT_IMPLEMENTED"}}, true,
         HealthLevel::Warn, false, "NOT_FIXABLE"},
        {"daemon ok", 0, 0, yes, true, HealthLevel::Warn, true, std::nullopt},
        {"daemon ok, fixed", 1, 0, yes, true, HealthLevel::Warn, true, std::nullopt},
        {"daemon ok, failed", 0, 1, yes, true, HealthLevel::Warn, false, "INTERNAL_ERROR"},
        {"daemon refused, failed", 0, 1, json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}}, true,
         HealthLevel::Warn, false, "INTERNAL_ERROR"},
        {"daemon refused", 0, 0, json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}}, true, HealthLevel::Warn,
         false, "PERMISSION_DENIED"},
        {"daemon refused without a code", 0, 0, json{{"ok", false}}, true, HealthLevel::Ok, false,
         "DAEMON_NOT_RUNNING"},
        {"daemon code not a text", 0, 0, json{{"ok", false}, {"error_code", 7}}, true, HealthLevel::Warn, false,
         "DAEMON_NOT_RUNNING"},
        {"daemon ok as a text", 0, 0, json{{"ok", "true"}}, true, HealthLevel::Warn, false, "DAEMON_NOT_RUNNING"},
        {"daemon answer not an object", 0, 0, json("done"), true, HealthLevel::Warn, false, "DAEMON_NOT_RUNNING"},
    };
    for (const auto& c : cases) {
        // The outcome is filled by hand with made-up ids, so settle() is tested alone, without a
        // scan, files or a daemon.
        FixOutcome out;
        for (int i = 0; i < c.fixed; ++i) out.fixed.push_back("f" + std::to_string(i));
        for (int i = 0; i < c.failed; ++i) out.failed.emplace_back("g" + std::to_string(i), "io: x");
        out.daemon = c.daemon;
        // Sets ok and error_code from the other fields. Only the boolean true in the daemon's ok
        // counts as success, and an error_code that is missing or not text is replaced by
        // DAEMON_NOT_RUNNING. NOT_IMPLEMENTED is turned into NOT_FIXABLE.
        health::settle(out, c.needed, c.level);
        EXPECT_EQ(out.ok, c.ok) << c.name;
        EXPECT_EQ(out.error_code, c.code) << c.name;
    }
}

TEST(HealthFix, AFailedChmodGoesToTheDaemon) {
    for (const bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "daemon" : "no daemon");
        FixRig r;
        const fs::path cred = r.home() / ".claude/.credentials.json";
        testing::spit(cred, "{}");
        ::chmod(cred.c_str(), 0644);
        // No backup folder can be made, so the app's own chmod fails.
        testing::spit(r.backups(), "in the way");
        const json answer = {{"ok", true}, {"error_code", nullptr}};
        // Optional, so that the first round runs with no socket at all, and declared outside the
        // if so that the daemon lives through the fix and the checks.
        std::optional<testing::FakeDaemon> d;
        if (daemon)
            d.emplace(r.rig.socket(), [&](const testing::FakeRequest& q) -> std::vector<testing::FakeStep> {
                if (q.request.cmd == "subscribe") return {};
                return {testing::FakeDaemon::ok(q, answer)};
            });
        auto got = r.fix(json{{"item_id", "credentials"}});
        ASSERT_TRUE(got);
        const json res = *got;
        ASSERT_EQ(res["failed"].size(), 1u) << res.dump();
        EXPECT_EQ(res["failed"][0]["fix_id"], "chmod");
        EXPECT_TRUE(res["failed"][0]["reason"].get<std::string>().starts_with("io: ")) << res.dump();
        EXPECT_EQ(res["fixed"], json::array());
        // Holds in both rounds: the daemon's ok does not cancel the app's own failed chmod. The
        // fake daemon touches no file, so the mode stays 0644 below.
        EXPECT_FALSE(res["ok"].get<bool>());
        EXPECT_EQ(res["error_code"], "INTERNAL_ERROR");
        EXPECT_EQ(testing::mode_of(cred), 0644u);
        EXPECT_EQ(r.state_events(), 0u);
        if (!daemon) {
            EXPECT_EQ(res["daemon"], nullptr);
            continue;
        }
        EXPECT_EQ(res["daemon"], answer);
        std::vector<json> asked;
        // Other requests reach the daemon too, so only health.fix is counted. It must be asked
        // once, with the same row id the caller gave.
        for (const auto& q : d->requests())
            if (q.request.cmd == "health.fix") asked.push_back(json{{"cmd", q.request.cmd}, {"args", q.request.args}});
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["args"]["item_id"], "credentials");
    }
}

// A warning only the daemon's report holds is judged by the daemon's report
// again after the fix: the app's own scan finding nothing is not "fixed".
TEST(HealthFix, ADaemonOnlyWarningIsJudgedByTheDaemonsReport) {
    // A report with one row. Any level other than "ok" also offers a fix, which is what makes the
    // app ask the daemon for a repair.
    const auto report = [](const char* level) {
        return json{{"summary", {{"level", level}, {"text", "s"}}},
                    {"rows",
                     {{{"id", "fence_and_residue"},
                       {"title", "Is isolation in place?"},
                       {"level", level},
                       {"text", std::string(level) == "ok" ? "in place" : "A Claude runs outside isolation"},
                       {"fix_available", std::string(level) != "ok"},
                       {"details", {{{"label", "Process"}, {"value", "claude · pid 7"}}}}}}}};
    };
    const json refused = {{"ok", false}, {"error_code", "NOT_IMPLEMENTED"}};
    const json done = {{"ok", true}, {"error_code", nullptr}};
    // before is the level until the daemon is asked to fix, and after the level from then on. A
    // row that is "ok" from the start must not lead to a repair request, hence the 0 in the last
    // case.
    const struct {
        const char* name;
        const char* before;
        const char* after;
        json fix_answer;
        bool ok;
        std::optional<std::string> code;
        std::size_t fixes_asked;
    } cases[] = {
        {"the daemon has no repair", "warn", "warn", refused, false, "NOT_FIXABLE", 1},
        {"repaired, still warns", "warn", "warn", done, false, "NOT_FIXED", 1},
        {"repaired and clear", "warn", "ok", done, true, std::nullopt, 1},
        {"nothing to repair", "ok", "ok", done, true, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixRig r;
        // Links the two requests: the first health.fix sets it, and later health.run requests then
        // get the after level. It is set for a refused repair as well, which changes nothing
        // because before and after are equal in that case.
        std::atomic<bool> fixed{false};
        testing::FakeDaemon d(r.rig.socket(), [&](const testing::FakeRequest& q) -> std::vector<testing::FakeStep> {
            if (q.request.cmd == "subscribe") return {};
            if (q.request.cmd == "health.run") return {testing::FakeDaemon::ok(q, report(fixed ? c.after : c.before))};
            if (q.request.cmd == "health.fix") {
                fixed = true;
                return {testing::FakeDaemon::ok(q, c.fix_answer)};
            }
            return {testing::FakeDaemon::ok(q, json::object())};
        });
        auto got = r.fix(json{{"item_id", "fence_and_residue"}});
        ASSERT_TRUE(got);
        const json res = *got;
        // The daemon's "done" is not enough for ok. In the second case the recheck still sees a
        // warning and the answer is NOT_FIXED, while the same reply with a clear recheck is a
        // success.
        EXPECT_EQ(res["ok"].get<bool>(), c.ok) << res.dump();
        EXPECT_EQ(res["error_code"], c.code ? json(*c.code) : json(nullptr)) << res.dump();
        // The row the sheet shows is the merged one, the daemon's line in it.
        EXPECT_EQ(res["row"]["level"], c.after) << res.dump();
        EXPECT_NE(res["row"].dump().find("claude · pid 7"), std::string::npos) << res.dump();
        std::size_t fixes = 0;
        for (const auto& q : d.requests())
            if (q.request.cmd == "health.fix") {
                ++fixes;
                EXPECT_EQ(q.request.args["item_id"], "fence_and_residue");
            }
        // The app asks once and does not try again when the recheck still warns.
        EXPECT_EQ(fixes, c.fixes_asked);
    }
}

// A Claude Code the daemon finds installed other than officially: its repair
// fences Claude again, and when the recheck still finds the install wrong the
// answer says that the reinstall is what is left, not that the fix failed.
TEST(HealthFix, ARefenceThatLeavesTheUnofficialInstallNamesTheReinstall) {
    // The finding is recognised by its text, so the fake report must hold the exact sentence the
    // app knows. It is taken from the function and not typed here, in the language the fake row
    // uses.
    const std::string unofficial(health::unofficial_install_text(Language::ZhCn));
    const struct {
        const char* name;
        std::string text;
        const char* code;
    } cases[] = {
        {"the install is not the official one", unofficial, "REINSTALL_NEEDED"},
        {"another entries finding", "有 1 个 Claude 入口还没纳入隔离", "NOT_FIXED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixRig r;
        // The same report answers the scan before the fix and the recheck after it, so the
        // daemon's successful repair leaves the row at warn in both cases. Only the row's text
        // decides between the two codes.
        const json report = {{"summary", {{"level", "warn"}, {"text", "s"}}},
                             {"rows",
                              {{{"id", "entries"},
                                {"title", "Claude 都隔离了吗"},
                                {"level", "warn"},
                                {"text", c.text},
                                {"fix_available", true},
                                {"details", json::array()}}}}};
        testing::FakeDaemon d(r.rig.socket(), [&](const testing::FakeRequest& q) -> std::vector<testing::FakeStep> {
            if (q.request.cmd == "subscribe") return {};
            if (q.request.cmd == "health.run") return {testing::FakeDaemon::ok(q, report)};
            return {testing::FakeDaemon::ok(q, json{{"ok", true}, {"error_code", nullptr}})};
        });
        auto got = r.fix(json{{"item_id", "entries"}});
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["ok"], false) << got->dump();
        EXPECT_EQ((*got)["error_code"], c.code) << got->dump();
        // The list stays empty although the daemon said ok, because a repair the recheck does not
        // confirm is not reported as fixed.
        EXPECT_EQ((*got)["fixed"], json::array()) << "no reinstall ran";
    }
}

TEST(HealthFix, FixPathIsTheLeftoverWhitelist) {
    const fs::path home = "/Users/a";
    struct Case {
        fs::path path;
        bool ok;
    } cases[] = {
        {"/Users/a/Library/Application Support/Kellowmere/a", true},
        {"/Users/a/Library/Application Support/Kellowmere/../../.ssh", false},
        {"/Users/a/Desktop/x（隧道）.command", true},
        {"/Users/b/Library/Application Support/Kellowmere/a", false},
        {"/Users/a/.ssh/id_rsa", false},
        {"/Users/a", false},
    };
    // A matching prefix is not enough. Kellowmere/../../.ssh begins like the first path but leads
    // to /Users/a/Library/.ssh and is refused. The same folder under another home and the home
    // itself are refused too.
    for (const auto& c : cases) EXPECT_EQ(health::fix_path(home, c.path), c.ok) << c.path;
}

TEST(HealthFix, ExpectedTextIsTheNameBeforeTheValue) {
    // The bytes C2 B7 are the middle dot in UTF-8. The result is what stands between the first dot
    // and the equals sign, with the spaces trimmed, so the file position and the value are both
    // left out.
    EXPECT_EQ(health::expected_text("~/.zshrc:3 \xC2\xB7 HTTPS_PROXY = http://x \xC2\xB7 more"), "HTTPS_PROXY");
    EXPECT_EQ(health::expected_text("no separator"), "");
    // With nothing before the equals sign the result is empty, the same as when there is no
    // separator at all.
    EXPECT_EQ(health::expected_text("a \xC2\xB7  =x"), "");
}

TEST(HealthFix, CommentStepRefusals) {
    testing::TempDir dir;
    const fs::path f = dir / "f";
    const std::string text = "a=1\n  # x\nb=2\nc=3\nd=4\ne=5\nexport OTHER=1\n";
    testing::spit(f, text);
    auto session = backup::create_session(dir / "home");
    ASSERT_TRUE(session);
    struct Case {
        std::uint32_t line;
        std::string expected;
        std::string reason;  // empty: done
    } cases[] = {
        {0, "", "gone: " + f.string() + ":0"},
        {8, "", "gone: " + f.string() + ":8"},
        {2, "X", ""},
        {7, "HTTPS_PROXY", "changed since scan: " + f.string() + ":7"},
        {9, "", "gone: " + f.string() + ":9"},
    };
    for (const auto& c : cases) {
        auto got = health::comment_out(f, c.line, c.expected, *session);
        EXPECT_EQ(got ? std::string() : got.error().display(), c.reason) << c.line;
    }
    EXPECT_EQ(testing::slurp(f), text);
    // Neither the refusals nor the line that was already a comment may leave an entry, since the
    // manifest lists only real changes.
    EXPECT_TRUE(session->lines().empty());
}

TEST(HealthFix, RemovesALeftoverTreeAfterCopyingIt) {
    FixRig r;
    const fs::path left = r.home() / "Library/Application Support/Kellowmere";
    fs::create_directories(left / "sub");
    // A file one level down, so that the removal has to handle a tree and not just an empty folder
    // or a single file.
    testing::spit(left / "sub/state.json", "{}");
    auto got = r.fix(json{{"item_id", "fence_and_residue"}});
    ASSERT_TRUE(got);
    EXPECT_TRUE((*got)["ok"].get<bool>()) << got->dump();
    EXPECT_FALSE(fs::exists(left));
    // The manifest entry marks the removal as that of a folder, so one entry stands for the whole
    // tree.
    EXPECT_NE(r.manifest(json(*got)).find("remove (dir)"), std::string::npos) << r.manifest(json(*got));
}

}  // namespace
}  // namespace vorlo
