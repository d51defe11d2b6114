/*
 * Runs cleans against a temp folder and checks both the tree and the journal that records their
 * progress. Fixture builds the folders, and planned() scans them and saves a journal in its first
 * phase. advance_journal then takes it through manifest, stop, delete and rescan, saving before it
 * reports, so an interrupted run can resume from disk. Tests therefore plan first, then break the
 * tree or change the journal, and only then advance. The later tests edit the stored text itself
 * to fix what loads, what counts as pending and how it is written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "clean_test_tree.hpp"
#include "core/clean_journal.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

using namespace vorlo;
using namespace vorlo::clean_test;
using vorlo::testing::slurp;
using vorlo::testing::spit;
namespace fs = std::filesystem;

namespace {

// A fixed time makes the journal's id and text predictable, and offsets from it show which call
// last saved.
constexpr std::uint64_t kStart = 1700000000;

// A temp folder with the plan's root and the app's clean folder beside it.
struct Fixture {
    // Must stay the first member: the two paths below are built from it, and members are
    // initialized in the order of declaration.
    vorlo::testing::TempDir tmp;
    fs::path root = fs::path(tmp.path()) / "root";
    fs::path clean_dir = fs::path(tmp.path()) / "clean";

    Fixture() {
        fs::create_directories(root / "Users/alice");
        fs::create_directories(clean_dir);
    }

    // A journal as a clean run creates it: the plan of what is there now,
    // saved in phase scanned.
    Journal planned() {
        Journal j;
        j.id = "normal-" + std::to_string(kStart);
        j.spec = ScanSpec{Platform::Macos, CleanMode::Normal, false, {}};
        j.roots = Roots::make(root, "Users/alice");
        CleanPlan p = clean::plan(j.roots, j.spec);
        j.targets = p.targets;
        j.platform_items = p.platform_items;
        j.excluded = p.excluded;
        j.started_at = j.updated_at = kStart;
        j.clean_dir = clean_dir;
        // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
        // function that returns a Journal.
        EXPECT_TRUE(j.save(kStart).ok());
        return j;
    }

    std::string journal_text() const { return slurp(clean_dir / "clean-journal.json"); }
};

// The defaulted comparison lets a test check a whole list of steps with one EXPECT_EQ.
struct Step {
    JournalPhase phase;
    std::uint32_t percent;
    bool operator==(const Step&) const = default;
};

// Records every reported step and checks that the file on disk is a whole
// journal at that moment.
struct Recorder {
    fs::path clean_dir;
    std::vector<Step> steps;
    // The callback keeps a pointer to this Recorder, so the Recorder must outlive the run and must
    // not be moved.
    JournalProgress fn() {
        return [this](JournalPhase phase, std::uint32_t percent) {
            steps.push_back({phase, percent});
            auto j = Journal::load(clean_dir);
            // A failed ASSERT leaves only this callback. The run goes on, and the test is still
            // marked as failed.
            ASSERT_TRUE(j.ok()) << j.error().text;
            ASSERT_TRUE(j->has_value());
            // Holds only if the new phase is saved before it is reported. A crash right after a
            // report would then find that phase on disk.
            EXPECT_EQ((*j)->phase, phase);
        };
    }
};

// Five leftovers the normal clean plans, in plan order; two of them folders.
const char* const kFive[] = {
    "Library/Application Support/Harrowvane",
    "Library/LaunchDaemons/com.harrowvane.a.plist",
    "Library/LaunchDaemons/com.harrowvane.b.plist",
    "private/etc/sudoers.d/harrowvane",
    "usr/local/libexec/harrow-vane",
};

// Entries 0 and 4 become folders because files are written below them, and the other three are
// plain files. The link to Users inside the last one makes the removal of a folder meet a link to
// a directory on its way.
void write_five(const fs::path& root) {
    spit(root / kFive[0] / "state/forwarder.json", "x");
    spit(root / kFive[1], "x");
    spit(root / kFive[2], "x");
    spit(root / kFive[3], "x");
    spit(root / kFive[4] / "launch", "x");
    fs::create_symlink(root / "Users", root / kFive[4] / "users-link");
}

}  // namespace

// With an empty tree the run still passes through all phases. Scanned is not reported, since
// planned() has already saved it, and Deleting is reported once, on entry.
TEST(CleanJournal, NoTargetsWalksEveryPhase) {
    Fixture f;
    Journal j = f.planned();
    ASSERT_TRUE(j.targets.empty());
    Recorder rec{f.clean_dir};
    auto out = clean::advance_journal(j, rec.fn(), kStart + 5);
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(rec.steps, (std::vector<Step>{{JournalPhase::Manifested, 15},
                                            {JournalPhase::Stopped, 20},
                                            {JournalPhase::Deleting, 75},
                                            {JournalPhase::Rescanned, 98},
                                            {JournalPhase::Done, 100}}));
    EXPECT_TRUE(out->deleted.empty());
    // Platform items come with the plan even when no file is found, and they are handed back in
    // the outcome rather than counted as deleted.
    EXPECT_EQ(out->platform_items.size(), 7u);
    EXPECT_EQ(out->backup_path, std::nullopt);
    EXPECT_EQ(j.phase, JournalPhase::Done);
    // The time given to advance_journal ends up in the journal, which the repeated call below
    // makes use of.
    EXPECT_EQ(j.updated_at, kStart + 5);
    EXPECT_TRUE(exists_own(f.clean_dir / "clean-manifest.json"));
    // No temporary file may stay behind once the journal has been saved.
    EXPECT_FALSE(exists_own(f.clean_dir / "clean-journal.tmp"));

    // A finished journal answers with its outcome again, without a save.
    const std::string before = f.journal_text();
    auto again = clean::advance_journal(j, rec.fn(), kStart + 9);
    ASSERT_TRUE(again.ok());
    // A save would have stored the later time kStart + 9, so equal text shows that nothing was
    // written.
    EXPECT_EQ(f.journal_text(), before);
}

// Six targets: the five leftovers and a link in the user's own Library. All must be gone
// afterwards and be listed in plan order, while their parent folders stay.
TEST(CleanJournal, DeletesEveryTargetAndRescans) {
    Fixture f;
    write_five(f.root);
    // A link target goes, what it points to stays.
    spit(f.root / "kept/file", "x");
    fs::create_directories(f.root / "Users/alice/Library/Application Support");
    fs::create_symlink(f.root / "kept", f.root / "Users/alice/Library/Application Support/Kellowmere");
    Journal j = f.planned();
    ASSERT_EQ(j.targets.size(), 6u);
    // Someone else removed one before its turn.
    fs::remove(f.root / "private/etc/sudoers.d/harrowvane");

    Recorder rec{f.clean_dir};
    auto out = clean::advance_journal(j, rec.fn(), kStart);
    ASSERT_TRUE(out.ok()) << out.error().text;
    std::vector<std::string> all;
    for (const auto& t : j.targets) all.push_back(t.path);
    EXPECT_EQ(out->deleted, all);
    EXPECT_TRUE(out->remaining.empty());
    for (const auto& p : all) EXPECT_FALSE(exists_own(f.root / p)) << p;
    EXPECT_TRUE(exists_own(f.root / "kept/file"));
    EXPECT_TRUE(exists_own(f.root / "Library/Application Support"));

    std::vector<std::uint32_t> deleting;
    for (const auto& s : rec.steps)
        if (s.phase == JournalPhase::Deleting) deleting.push_back(s.percent);
    // One report on entry and one for each of the six targets, spread over 75 to 95 and rounded
    // down: after the first, 75 + 20 * 1 / 6 gives 78, after the second 81, after the sixth 95.
    // The target that was already gone moves the percentage too.
    EXPECT_EQ(deleting, (std::vector<std::uint32_t>{75, 78, 81, 85, 88, 91, 95}));
}

// How the third of five targets is made to fail after planning.
enum class Breakage { AncestorLink, ReadOnlyFolder };

class CleanJournalFailure : public ::testing::TestWithParam<Breakage> {};

// A failure in the middle must stop the run at once and leave a journal that tells exactly how far
// it came. The first two targets are recorded, the third is still there and the fourth has not
// been touched.
TEST_P(CleanJournalFailure, StopsWithExactlyTheFirstTwoDeleted) {
    const Breakage how = GetParam();
    // For root the permission bits would not block the deletion, so the expected failure would not
    // happen.
    if (how == Breakage::ReadOnlyFolder && ::geteuid() == 0)
        GTEST_SKIP() << "root may write into a read-only folder";
    Fixture f;
    write_five(f.root);
    Journal j = f.planned();
    ASSERT_EQ(j.targets.size(), 5u);
    ASSERT_EQ(j.targets[2].path, kFive[2]);

    // The second and third targets share a folder: break it only once the
    // first two are gone.
    const fs::path folder = f.root / "Library/LaunchDaemons";
    Recorder rec{f.clean_dir};
    // Runs the usual checks first, then reads the count of deleted targets from disk. The count is
    // 2 just after the second deletion, and since the third target then fails, the tree is broken
    // once.
    auto progress = [&, inner = rec.fn()](JournalPhase phase, std::uint32_t percent) {
        inner(phase, percent);
        auto loaded = Journal::load(f.clean_dir);
        if (phase != JournalPhase::Deleting || (*loaded)->deleted.size() != 2) return;
        // After the rename the old path still leads to the file, but through a link, so plain path
        // lookup would succeed and only a check of the parent folders can refuse it. The other
        // case takes away write permission on the folder, which is what deleting a file needs,
        // whatever the file's own mode.
        if (how == Breakage::AncestorLink) {
            fs::rename(folder, f.root / "moved");
            fs::create_directory_symlink(f.root / "moved", folder);
        } else {
            ::chmod(folder.c_str(), 0555);
        }
    };
    // The folder's mode is restored right after this call and before any ASSERT can leave the
    // test, since a read-only folder would also block the removal of the temp tree.
    auto out = clean::advance_journal(j, progress, kStart);
    ::chmod(folder.c_str(), 0755);
    ASSERT_FALSE(out.ok());
    if (how == Breakage::AncestorLink) {
        // The error names the folder that turned into a link, not the target below it. The file
        // that the link leads to must have survived.
        EXPECT_EQ(out.error(), (CleanError{CleanError::Kind::Path, "Library/LaunchDaemons"}));
        EXPECT_TRUE(exists_own(f.root / "moved/com.harrowvane.b.plist"));
    } else {
        EXPECT_EQ(out.error().kind, CleanError::Kind::Io);
        EXPECT_TRUE(exists_own(folder / "com.harrowvane.b.plist"));
    }
    auto loaded = Journal::load(f.clean_dir);
    ASSERT_TRUE(loaded.ok() && *loaded);
    EXPECT_EQ((*loaded)->phase, JournalPhase::Deleting);
    EXPECT_EQ((*loaded)->deleted, (std::vector<std::string>{kFive[0], kFive[1]}));
    // The journal in memory and the one on disk must agree after a failure, so that a retry with
    // either starts at the same target.
    EXPECT_EQ(j.deleted, (*loaded)->deleted);
    EXPECT_TRUE(clean::journal_pending(f.clean_dir));
    EXPECT_TRUE(exists_own(f.root / kFive[3]));
}

// The names replace the default numeric suffixes, so a failing case can be told from the test's
// name.
INSTANTIATE_TEST_SUITE_P(Breakages, CleanJournalFailure,
                         ::testing::Values(Breakage::AncestorLink, Breakage::ReadOnlyFolder),
                         [](const ::testing::TestParamInfo<Breakage>& p) {
                             return p.param == Breakage::AncestorLink ? "AncestorLink" : "ReadOnlyFolder";
                         });

// Replaces a grandparent of the target with a file after planning. The error must name
// private/etc, the first part of the path that is no longer a folder, and not the target.
TEST(CleanJournal, AFileInPlaceOfAFolderIsAPathError) {
    Fixture f;
    spit(f.root / "private/etc/sudoers.d/harrowvane", "x");
    Journal j = f.planned();
    ASSERT_EQ(j.targets.size(), 1u);
    fs::remove_all(f.root / "private/etc");
    spit(f.root / "private/etc", "a file now");
    // Starts the run at deletion, without the manifest and stop phases. The empty callback passed
    // below shows that progress reports are optional.
    j.phase = JournalPhase::Deleting;
    auto out = clean::advance_journal(j, {}, kStart);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), (CleanError{CleanError::Kind::Path, "private/etc"}));
}

// The counterpart of the test above: a parent folder that is missing altogether is no error, while
// a file in its place is.
TEST(CleanJournal, AVanishedAncestorIsMadeAgainAndItsTargetCountsAsDeleted) {
    Fixture f;
    spit(f.root / "private/etc/sudoers.d/harrowvane", "x");
    Journal j = f.planned();
    j.phase = JournalPhase::Deleting;
    fs::remove_all(f.root / "private/etc/sudoers.d");
    auto out = clean::advance_journal(j, {}, kStart);
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out->deleted, std::vector<std::string>{"private/etc/sudoers.d/harrowvane"});
}

// The blocks share one fixture, and planned() overwrites the journal of the block before. They
// also rely on the leftover still being there, which holds because the runs stop before deletion.
TEST(CleanJournal, StopsWhereTheMachineCannotGoOn) {
    Fixture f;
    spit(f.root / kFive[0], "x");
    {
        SCOPED_TRACE("backup");
        Journal j = f.planned();
        // With a backup wanted, the run may go as far as Stopped but must not delete before an
        // archive exists, so the target has to be intact afterwards.
        j.backup = true;
        ASSERT_TRUE(j.save(kStart).ok());
        auto out = clean::advance_journal(j, {}, kStart);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind, CleanError::Kind::NeedsArchive);
        EXPECT_EQ((*Journal::load(f.clean_dir))->phase, JournalPhase::Stopped);
        EXPECT_TRUE(exists_own(f.root / kFive[0]));
    }
    {
        SCOPED_TRACE("rolled back");
        Journal j = f.planned();
        j.phase = JournalPhase::RolledBack;
        ASSERT_TRUE(j.save(kStart).ok());
        // The run gets a time 60 seconds later, so unchanged text shows that a rolled-back journal
        // is refused without being saved.
        const std::string before = f.journal_text();
        auto out = clean::advance_journal(j, {}, kStart + 60);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind, CleanError::Kind::RolledBack);
        EXPECT_EQ(f.journal_text(), before);
        EXPECT_EQ(out.error().code(), ErrorCode::CleanInterrupted);
    }
    {
        SCOPED_TRACE("unsafe target");
        Journal j = f.planned();
        // This path would lead out of the root. It comes after a valid target, yet the phase on
        // disk stays Scanned, so the targets are checked before the first step and not one by one
        // during deletion.
        j.targets.push_back({"../outside", "mac.v5.state"});
        ASSERT_TRUE(j.save(kStart).ok());
        auto out = clean::advance_journal(j, {}, kStart);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), (CleanError{CleanError::Kind::Path, "../outside"}));
        EXPECT_EQ((*Journal::load(f.clean_dir))->phase, JournalPhase::Scanned);
    }
    {
        SCOPED_TRACE("the clean folder is gone");
        Journal j = f.planned();
        // With no folder to write to, the first save fails. The phase in memory must then stay at
        // Scanned, so that it does not run ahead of what was stored.
        fs::remove_all(f.clean_dir);
        auto out = clean::advance_journal(j, {}, kStart);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().kind, CleanError::Kind::Io);
        EXPECT_EQ(j.phase, JournalPhase::Scanned);
        fs::create_directories(f.clean_dir);
    }
    EXPECT_EQ((CleanError{CleanError::Kind::Archive, "bad tag"}).code(), ErrorCode::BackupVerifyFailed);
}

// Resuming trusts the recorded list: what it names is not deleted again, even if it has come back.
// The rescan then reports it as remaining, and it stays on disk.
TEST(CleanJournal, ResumesFromAStoredDeletingPhase) {
    Fixture f;
    write_five(f.root);
    Journal j = f.planned();
    ASSERT_EQ(j.targets.size(), 5u);
    // Two recorded as deleted; the first of them is back on disk since.
    fs::remove(f.root / kFive[1]);
    j.phase = JournalPhase::Deleting;
    // Stored against plan order on purpose: the result must keep these two as they are and append
    // the other three, not rebuild the list from the plan.
    j.deleted = {kFive[1], kFive[0]};
    ASSERT_TRUE(j.save(kStart + 1).ok());

    auto loaded = Journal::load(f.clean_dir);
    ASSERT_TRUE(loaded.ok() && *loaded);
    // Two layers are unwrapped: the result of the load, then the optional that is empty when there
    // is no journal file.
    Journal resumed = std::move(**loaded);
    auto out = clean::advance_journal(resumed, {}, kStart + 2);
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(out->deleted, (std::vector<std::string>{kFive[1], kFive[0], kFive[2], kFive[3], kFive[4]}));
    EXPECT_EQ(out->remaining, std::vector<std::string>{kFive[0]});
    EXPECT_TRUE(exists_own(f.root / kFive[0]));
    EXPECT_EQ((*Journal::load(f.clean_dir))->remaining, std::vector<std::string>{kFive[0]});
}

// Pending means a readable journal in an unfinished phase. A missing or damaged file gives a plain
// false, and so do done and rolled back.
TEST(CleanJournal, Pending) {
    Fixture f;
    Journal j = f.planned();
    const std::string good = f.journal_text();
    // Makes a variant of the good text by replacing the first match. The search includes the
    // quotes, so only a whole JSON string or key can match.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        bool pending;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false},
        {"invalid JSON", "{\"v\":1,", false},
        {"a missing key", with("\"deleted\": [],", ""), false},
        {"an unknown phase", with("\"scanned\"", "\"sweeping\""), false},
        {"scanned", good, true},
        {"manifested", with("\"scanned\"", "\"manifested\""), true},
        {"deleting", with("\"scanned\"", "\"deleting\""), true},
        {"done", with("\"scanned\"", "\"done\""), false},
        {"rolled back", with("\"scanned\"", "\"rolled_back\""), false},
    };
    for (const auto& c : cases) {
        // Removed first so that the case without a file does not see the journal saved by
        // planned().
        fs::remove(f.clean_dir / "clean-journal.json");
        if (c.text) spit(f.clean_dir / "clean-journal.json", *c.text);
        EXPECT_EQ(clean::journal_pending(f.clean_dir), c.pending) << c.name;
    }
}

TEST(CleanJournal, LoadErrors) {
    Fixture f;
    Journal j = f.planned();
    std::string text = f.journal_text();
    auto key_at = text.find("  \"remaining\": [],\n");
    ASSERT_NE(key_at, std::string::npos);
    // 19 is the length of the whole line with indent and newline, so the text stays valid JSON and
    // only the key is missing. Erasing from a copy keeps the original for the last edit.
    spit(f.clean_dir / "clean-journal.json", std::string(text).erase(key_at, 19));
    auto missing = Journal::load(f.clean_dir);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, CleanError::Kind::Other);
    // The message has to name the missing key, or a damaged journal would be hard to diagnose.
    EXPECT_NE(missing.error().text.find("remaining"), std::string::npos) << missing.error().text;

    spit(f.clean_dir / "clean-journal.json", "[1,");
    auto broken = Journal::load(f.clean_dir);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, CleanError::Kind::Other);

    // backup_path may be left out; other keys unknown to the reader are skipped.
    auto bp = text.find("  \"backup_path\": null,\n");
    ASSERT_NE(bp, std::string::npos);
    // Here the line is 23 characters long. One edit covers both rules, since an unknown key takes
    // the place of the optional one.
    spit(f.clean_dir / "clean-journal.json", std::string(text).replace(bp, 23, "  \"later\": {\"x\": 1},\n"));
    auto lenient = Journal::load(f.clean_dir);
    ASSERT_TRUE(lenient.ok()) << lenient.error().text;
    EXPECT_EQ((*lenient)->backup_path, std::nullopt);

    // A missing file is a success with an empty optional, which lets callers tell "no journal"
    // from "unreadable journal".
    EXPECT_TRUE((*Journal::load(f.clean_dir / "nowhere")) == std::nullopt);
}

// Compares the saved text with a stored sample byte for byte, so a change in key order, indent or
// spelling shows up here. Loading and saving again must give the same bytes.
TEST(CleanJournal, ExactTextAndRoundTrip) {
    Fixture f;
    Journal j;
    j.id = "normal-1700000000";
    j.spec = ScanSpec{Platform::Macos, CleanMode::Normal, false, {"Users/alice/work"}};
    // These roots are only stored as text. Nothing is scanned or deleted in this test, so they
    // need not lie in the temp folder.
    j.roots = Roots::make("/Users", "alice");
    j.targets = {{"Library/LaunchDaemons/com.harrowvane.guard.plist", "mac.v5.launchd"}};
    j.platform_items = {{"mac.v5.group", "harrowvane_*", "v5 isolation group (dscl)"}};
    j.deleted = {"Library/LaunchDaemons/com.harrowvane.guard.plist"};
    j.phase = JournalPhase::Deleting;
    j.started_at = kStart;
    j.clean_dir = f.clean_dir;
    ASSERT_TRUE(j.save(kStart + 7).ok());

    // The journal ends without a newline, so the ones at the end of the sample are stripped before
    // comparing.
    std::string want = slurp(VORLO_TEST_DATA_DIR "/clean_journal_small.json");
    while (!want.empty() && want.back() == '\n') want.pop_back();
    const std::string first = f.journal_text();
    EXPECT_EQ(first, want);

    auto loaded = Journal::load(f.clean_dir);
    ASSERT_TRUE(loaded.ok() && *loaded) << loaded.error().text;
    EXPECT_EQ((*loaded)->to_value(), j.to_value());
    // Uses the same time as the first save, since updated_at would otherwise differ.
    ASSERT_TRUE((*loaded)->save(kStart + 7).ok());
    EXPECT_EQ(f.journal_text(), first);
}

// Unlike backup_path, which is written as null when empty, backup_dir is left out altogether while
// unset.
TEST(CleanJournal, BackupFolderIsWrittenLastOnlyWhileSet) {
    Fixture f;
    Journal j = f.planned();
    j.backup_dir = "/Users/alice/Library/Application Support/Brenmoor/backups/20261216-032000";
    ASSERT_TRUE(j.save(kStart).ok());
    const std::string text = f.journal_text();
    // Searching across the line break proves the order as well: the key must directly follow
    // updated_at.
    EXPECT_NE(text.find("  \"updated_at\": 1700000000,\n  \"backup_dir\": \"/Users/alice/"), std::string::npos) << text;
    auto loaded = Journal::load(f.clean_dir);
    ASSERT_TRUE(loaded.ok() && *loaded) << loaded.error().text;
    EXPECT_EQ((*loaded)->backup_dir, j.backup_dir);

    // Saving again after the reset must drop the key, not keep the value from the file already on
    // disk.
    j.backup_dir.reset();
    ASSERT_TRUE(j.save(kStart).ok());
    EXPECT_EQ(f.journal_text().find("backup_dir"), std::string::npos);
}
