/*
 * Checks how a folder tree on disk becomes the manifest of a clean run. The tests lay out real
 * files, links and modes below a temporary root and pass paths to clean::manifest_entries, which
 * adds to one map of entries and one list of notes, or pass journal targets to
 * clean::build_manifest, which returns the whole record. Entries that can't be represented become
 * notes, while an unreadable folder or a malformed target path is an error. One test compares the
 * finished text with a fixture, so it pins modes and times first.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "clean_test_tree.hpp"
#include "core/clean_manifest.hpp"
#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

using namespace vorlo;
using namespace vorlo::clean_test;
using vorlo::testing::slurp;
using vorlo::testing::spit;
namespace fs = std::filesystem;

namespace {

// Both members keep growing from call to call, so overlapping targets meet in one map.
struct Walk {
    ManifestEntries entries;
    std::vector<std::string> notes;
};

Walk walk(const fs::path& root, std::initializer_list<const char*> rels) {
    Walk w;
    for (const char* rel : rels) {
        auto r = clean::manifest_entries(root, root / rel, w.entries, w.notes);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. A failed
        // target is reported and the rest are still walked.
        EXPECT_TRUE(r.ok()) << rel << ": " << r.error().text;
    }
    return w;
}

// Keeps the map's iteration order, so comparing the result checks the sorting along with the
// names.
std::vector<std::string> keys(const ManifestEntries& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

void set_mtime(const fs::path& p, time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    // AT_SYMLINK_NOFOLLOW stamps the link itself. Following it would fail for a link whose target
    // doesn't exist, such as the id link in the fixture test.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that holds the pattern isn't
    // replaced again. The pattern must not be empty, since that would match without end.
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

TEST(CleanManifest, AFolderTargetListsEverythingBelowItInByteOrder) {
    vorlo::testing::TempDir tmp;
    const fs::path root = tmp.path();
    spit(root / "T/b.txt", "bee");
    spit(root / "T/a/x", "");
    spit(root / "T/B", "upper case sorts first");
    fs::create_directory_symlink("a", root / "T/l");
    spit(root / "T/a/suid", "#!/bin/sh\n");
    // Set after the content is written, since a write can clear the setuid bit.
    ASSERT_EQ(::chmod((root / "T/a/suid").c_str(), 04755), 0);
    // Opening a pipe for reading waits for a writer, so the walk has to recognise it without
    // trying to hash it.
    ASSERT_EQ(::mkfifo((root / "T/a/pipe").c_str(), 0600), 0);
    fs::create_symlink("\xff-target", root / "T/badlink");
    spit(root / "T/name-\xfe", "not UTF-8");

    auto w = walk(root, {"T"});
    EXPECT_EQ(keys(w.entries), (std::vector<std::string>{"T", "T/B", "T/a", "T/a/suid", "T/a/x", "T/b.txt", "T/l"}));

    const auto& dir = w.entries.at("T");
    EXPECT_EQ(dir.kind, ManifestKind::Dir);
    EXPECT_EQ(dir.sha256, std::nullopt);
    EXPECT_EQ(dir.size, 0u);

    const auto& suid = w.entries.at("T/a/suid");
    EXPECT_EQ(suid.kind, ManifestKind::File);
    // Octal 04755 is 2048 + 448 + 40 + 5 = 2541: the setuid bit is kept, the file type bits are
    // not.
    EXPECT_EQ(suid.mode, 2541u);
    EXPECT_EQ(suid.uid, ::getuid());
    EXPECT_EQ(suid.gid, ::getgid());
    EXPECT_EQ(suid.size, 10u);

    const auto& empty = w.entries.at("T/a/x");
    // An empty file still has a digest, that of zero bytes, whereas a folder has none.
    EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const auto& link = w.entries.at("T/l");
    EXPECT_EQ(link.kind, ManifestKind::Symlink);
    EXPECT_EQ(link.link_target, "a");
    EXPECT_EQ(link.mode, std::nullopt);
    EXPECT_TRUE(link.uid && link.gid);

    ASSERT_EQ(w.notes.size(), 3u);
    EXPECT_EQ(w.notes[0], "T/a/pipe · special file");
    EXPECT_EQ(w.notes[1], "T/badlink · non-UTF-8 link");
    // The name can't be written as text, so the note gives the full path with the bad byte
    // replaced by U+FFFD.
    EXPECT_EQ(w.notes[2], root.string() + "/T/name-\xef\xbf\xbd · non-UTF-8 or outside root");
}

TEST(CleanManifest, LinksAreNotFollowedAndOverlapsAndGapsAreHarmless) {
    vorlo::testing::TempDir tmp;
    const fs::path root = tmp.path();
    spit(root / "real/inside", "i");
    fs::create_directory_symlink(root / "real", root / "T");
    spit(root / "U/a/f", "f");

    // A link to a folder is one entry; overlapping targets give one entry per
    // path; a target that vanished gives nothing at all.
    auto w = walk(root, {"T", "U", "U/a", "U/a/f", "gone", "U/gone"});
    EXPECT_EQ(keys(w.entries), (std::vector<std::string>{"T", "U", "U/a", "U/a/f"}));
    EXPECT_EQ(w.entries.at("T").link_target, (root / "real").string());
    EXPECT_TRUE(w.notes.empty());

    // A path outside the root is a note, not a failure.
    auto outside = clean::manifest_entries(root / "U", root / "real", w.entries, w.notes);
    // The root passed here is U, so its sibling real lies outside it although both share the
    // temporary folder.
    EXPECT_TRUE(outside.ok());
    EXPECT_EQ(w.notes, std::vector<std::string>{(root / "real").string() + " · non-UTF-8 or outside root"});
}

TEST(CleanManifest, UnreadableFolderIsAnIoError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    vorlo::testing::TempDir tmp;
    const fs::path root = tmp.path();
    spit(root / "T/locked/f", "x");
    ASSERT_EQ(::chmod((root / "T/locked").c_str(), 0), 0);
    ManifestEntries entries;
    std::vector<std::string> notes;
    auto r = clean::manifest_entries(root, root / "T", entries, notes);
    ::chmod((root / "T/locked").c_str(), 0755);
    // The mode is put back before this check, because a failing ASSERT leaves the test at once and
    // would leave behind a folder that can't be listed or emptied.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CleanError::Kind::Io);
}

TEST(CleanManifest, SmallManifestByteForByte) {
    vorlo::testing::TempDir tmp;
    const fs::path root = tmp.path();
    const fs::path plist = root / "Library/LaunchDaemons/com.harrowvane.guard.plist";
    const fs::path state = root / "Library/Application Support/Kellowmere";
    spit(plist, "hello\n");
    ASSERT_EQ(::chmod(plist.c_str(), 0644), 0);
    fs::create_directories(state);
    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    fs::create_symlink("../elsewhere/id.conf", state / "id");
    // Stamped last, because creating the link inside state changes that folder's own time.
    for (const auto& p : {plist, state / "id", state}) set_mtime(p, 1600000000);

    ScanSpec spec{Platform::Macos, CleanMode::Normal, false, {}};
    // Journal order, with an exact duplicate that the manifest drops.
    std::vector<Target> targets = {
        {"Library/LaunchDaemons/com.harrowvane.guard.plist", "mac.v5.launchd"},
        {"Library/Application Support/Kellowmere", "mac.v5.state"},
        {"Library/LaunchDaemons/com.harrowvane.guard.plist", "mac.v5.launchd"},
    };
    auto m = clean::build_manifest(root, "normal-1700000000", 1700000100, spec, targets,
                                   {"Users/alice/work/CLAUDE.md · project file"});
    ASSERT_TRUE(m.ok()) << m.error().text;

    std::string want = slurp(VORLO_TEST_DATA_DIR "/clean_manifest_small.json");
    while (!want.empty() && want.back() == '\n') want.pop_back();
    // The ids depend on who runs the test, so the fixture holds placeholders for them.
    want = replace_all(want, "{uid}", std::to_string(::getuid()));
    want = replace_all(want, "{gid}", std::to_string(::getgid()));
    EXPECT_EQ(m->to_text(), want);

    // The digest the fixture holds is the one an outside tool computes.
    auto run = vorlo::testing::run_program({"/usr/bin/sha256sum", plist.string()}, {}, "");
    ASSERT_EQ(run.status, 0) << run.err;
    // Sorted by path, "Library/Application Support" comes before "Library/LaunchDaemons", so the
    // plist is the last entry although the journal names it first.
    EXPECT_EQ(run.out.substr(0, 64), m->entries.back().sha256.value());
    EXPECT_NE(want.find(run.out.substr(0, 64)), std::string::npos);
}

TEST(CleanManifest, AnUnsafeTargetStopsTheBuild) {
    vorlo::testing::TempDir tmp;
    ScanSpec spec;
    for (const char* bad : {"../etc", "a//b", ""}) {
        // The target "ok" doesn't exist, which is no error, so the failure comes from the second
        // target and carries its path as given.
        auto m = clean::build_manifest(tmp.path(), "id", 0, spec, {{"ok", "r"}, {bad, "r"}}, {});
        ASSERT_FALSE(m.ok()) << bad;
        EXPECT_EQ(m.error(), (CleanError{CleanError::Kind::Path, bad}));
    }
}
