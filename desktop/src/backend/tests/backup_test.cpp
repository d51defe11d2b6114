// Per-fix backup folders: names, stored paths, what a copy writes and lists,
// the caps, and the two files finish writes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "backend/backup.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "os/fd.hpp"
#include "testing/files.hpp"
#include "testing/hostile.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

// What runs once just before this process's next flock: another process's
// sweep coming between a session's new folder and its lock.
namespace {
std::function<void(int)> before_next_flock;
}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
    static auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "flock"));
    if (before_next_flock) {
        auto hook = std::exchange(before_next_flock, nullptr);
        hook(fd);
    }
    return real(fd, operation);
}

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

struct BackupRig {
    testing::TempDir tmp;
    fs::path home = tmp / "Users/alice";
    fs::path src = tmp / "src";
    testing::ScopedEnv tz{"TZ", "UTC"};
    BackupRig() {
        fs::create_directories(home);
        fs::create_directories(src);
    }
    BackupSession session() {
        auto s = backup::create_session(home);
        EXPECT_TRUE(s.ok());
        return std::move(*s);
    }
};


// A MANIFEST line's first four fields; the time is checked on its own.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    for (auto f : text::split(line, '|')) out.push_back(std::string(text::trim_ascii(f)));
    return out;
}

const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

TEST(Backup, ErrorTexts) {
    struct Case {
        BackupError e;
        std::string want;
    };
    // Built through the factory: GCC 12 at -O3 takes the brace-built
    // members of this table for uninitialised when their strings are freed.
    const Case cases[] = {
        {BackupError::of(BackupError::Kind::NotWhitelisted, "/a"), "not whitelisted: /a"},
        {BackupError::of(BackupError::Kind::Gone, "/a"), "gone: /a"},
        {BackupError::of(BackupError::Kind::ChangedSinceScan, "/a"), "changed since scan: /a"},
        {BackupError::of(BackupError::Kind::TooLarge, "/a"), "too large: /a"},
        {BackupError::io(ENOENT), "io: No such file or directory (os error 2) (entity not found)"},
        {BackupError::io(EACCES), "io: Permission denied (os error 13) (permission denied)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.want);
}

TEST(Backup, StoredPaths) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"/Users/alice/.claude/settings.json", "files/Users/alice/.claude/settings.json"},
        {"/Users/alice/../bob/x", "files/Users/alice/__parent__/bob/x"},
        {"/../../etc/passwd", "files/__parent__/__parent__/etc/passwd"},
        {"/a/./b//c/", "files/a/b/c"},
        {"rel/x", "files/rel/x"},
        {"/", "files"},
    };
    for (const auto& c : cases) EXPECT_EQ(backup::stored_path(c.path).string(), c.want) << c.path;
}

TEST(Backup, LocalTimeText) {
    struct Case {
        const char* tz;
        std::int64_t secs;
        std::uint32_t nanos;
        const char* want;
    };
    const Case cases[] = {
        {"UTC", 1700000000, 0, "2023-11-14T22:13:20+00:00"},
        {"UTC", 1700000000, 500'000'000, "2023-11-14T22:13:20.500+00:00"},
        {"UTC", 1700000000, 1'500'000, "2023-11-14T22:13:20.001500+00:00"},
        {"UTC", 1700000000, 1, "2023-11-14T22:13:20.000000001+00:00"},
        {"CST-8", 1700000000, 0, "2023-11-15T06:13:20+08:00"},
        {"XYZ+3:30", 1700000000, 120'000'000, "2023-11-14T18:43:20.120-03:30"},
    };
    testing::ScopedEnv tz("TZ");
    for (const auto& c : cases) {
        tz.set(c.tz);
        EXPECT_EQ(backup::local_time_text(c.secs, c.nanos), c.want) << c.tz;
    }
}

TEST(Backup, SessionsInOneSecondCountFromTwo) {
    BackupRig rig;
    const fs::path base = rig.home / backup::kBackupsDir;
    // Retried while the clock turned a second between the two sessions.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t before = std::time(nullptr);
        BackupSession a = rig.session();
        BackupSession b = rig.session();
        if (std::time(nullptr) != before) continue;
        EXPECT_EQ(a.dir().parent_path(), base);
        EXPECT_TRUE(std::regex_match(a.dir().filename().string(), std::regex(R"(\d{8}-\d{6})")))
            << a.dir();
        EXPECT_EQ(b.dir().filename().string(), a.dir().filename().string() + "-2");
        EXPECT_EQ(testing::mode_of(a.dir()), 0700u);
        EXPECT_EQ(testing::mode_of(b.dir()), 0700u);
        return;
    }
    FAIL() << "the clock never held still for two sessions";
}

TEST(Backup, FolderCopyListsTheFolderThenItsEntriesInOrder) {
    BackupRig rig;
    const fs::path top = rig.src / "top";
    spit(top / "b.txt", "bee");
    spit(top / "a.txt", "ay");
    spit(top / "sub/c", "see");
    fs::create_symlink("../elsewhere", top / "link");
    ::chmod((top / "a.txt").c_str(), 0600);
    ::chmod((top / "sub").c_str(), 0500);  // read-only folder: the copy must still fill it
    ::mkfifo((top / "pipe").c_str(), 0640);

    BackupSession s = rig.session();
    std::uint64_t budget = backup::kPathBudget;
    ASSERT_TRUE(s.copy_path(top, "fix:x", budget).ok());
    EXPECT_EQ(budget, backup::kPathBudget - 8);

    const std::string stored = "files" + top.string();
    const std::vector<std::vector<std::string>> want = {
        {top.string(), stored, "fix:x (dir)", "0755"},
        {(top / "a.txt").string(), stored + "/a.txt", "fix:x", "0600"},
        {(top / "b.txt").string(), stored + "/b.txt", "fix:x", "0644"},
        {(top / "link").string(), stored + "/link", "fix:x (symlink -> ../elsewhere)", "-"},
        {(top / "pipe").string(), stored + "/pipe", "fix:x (special, not copied)", "0640"},
        {(top / "sub").string(), stored + "/sub", "fix:x (dir)", "0500"},
        {(top / "sub/c").string(), stored + "/sub/c", "fix:x", "0644"},
    };
    ASSERT_EQ(s.lines().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto f = fields(s.lines()[i]);
        ASSERT_EQ(f.size(), 5u) << s.lines()[i];
        EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 4), want[i]);
        EXPECT_TRUE(std::regex_match(f[4], kTime)) << f[4];
    }
    const fs::path copy = s.dir() / stored;
    EXPECT_EQ(slurp(copy / "sub/c"), "see");
    EXPECT_EQ(testing::mode_of(copy / "sub"), 0500u);
    EXPECT_EQ(testing::mode_of(copy / "a.txt"), 0600u);
    EXPECT_EQ(fs::read_symlink(copy / "link"), "../elsewhere");
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "pipe")));
    EXPECT_EQ(s.sums().size(), 3u);
}

TEST(Backup, TheSameFileTwiceIsCopiedOnce) {
    BackupRig rig;
    spit(rig.src / "f", "data");
    BackupSession s = rig.session();
    ASSERT_TRUE(s.copy_file(rig.src / "f", "one").ok());
    ASSERT_TRUE(s.copy_file(rig.src / "f", "two").ok());
    EXPECT_EQ(s.lines().size(), 2u);
    ASSERT_EQ(s.sums().size(), 1u);
    EXPECT_EQ(s.sums()[0], sha256_hex("data") + "  files" + (rig.src / "f").string());
    auto dir = std::move(s).finish();
    ASSERT_TRUE(dir.ok() && dir->has_value());
    const std::string manifest = slurp(**dir / "MANIFEST.txt");
    EXPECT_TRUE(manifest.starts_with("# Brenmoor backup\n# original path | backup path | operation | original mode | "
                                     "time\n"))
        << manifest;
    EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 4);
    EXPECT_EQ(slurp(**dir / "SHA256SUMS.txt"), sha256_hex("data") + "  files" + (rig.src / "f").string() + "\n");
}

TEST(Backup, SiblingNamesNeverShareATemporaryFile) {
    BackupRig rig;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.tmp", "first"}, {"a.zip", "second"}, {"x.part", "third"}, {"x", "fourth"}};
    for (const auto& [name, bytes] : files) spit(rig.src / name, bytes);
    BackupSession s = rig.session();
    for (const auto& [name, bytes] : files) ASSERT_TRUE(s.copy_file(rig.src / name, "op").ok()) << name;
    const fs::path copy = s.dir() / ("files" + rig.src.string());
    for (const auto& [name, bytes] : files) EXPECT_EQ(slurp(copy / name), bytes) << name;
    EXPECT_EQ(backup::list_dir_sorted(copy)->size(), files.size());
}

TEST(Backup, ParentComponentsStayInsideTheFolder) {
    BackupRig rig;
    spit(rig.src / "f", "x");
    BackupSession s = rig.session();
    const fs::path odd = rig.src / "sub/../f";
    fs::create_directories(rig.src / "sub");
    ASSERT_TRUE(s.copy_file(odd, "op").ok());
    const fs::path stored = s.dir() / ("files" + rig.src.string()) / "sub/__parent__/f";
    EXPECT_EQ(slurp(stored), "x");
    EXPECT_EQ(fields(s.lines()[0])[1], "files" + rig.src.string() + "/sub/__parent__/f");
}

TEST(Backup, FinishWithoutLinesRemovesTheFolder) {
    BackupRig rig;
    BackupSession s = rig.session();
    const fs::path dir = s.dir();
    ASSERT_TRUE(fs::exists(dir));
    auto done = std::move(s).finish();
    ASSERT_TRUE(done.ok());
    EXPECT_FALSE(done->has_value());
    EXPECT_FALSE(fs::exists(dir));
}

// Another process of the user swaps the backups folder, or the folder above
// it, for a link to a folder outside the home while backups are made: every
// copy and manifest lands below the home or the session fails, and nothing
// is ever written through the link.
TEST(Backup, AFolderSwappedForALinkNeverLeadsOutOfTheHome) {
    for (const char* swapped : {"Library/Application Support/Brenmoor/backups", "Library/Application Support/Brenmoor"}) {
        SCOPED_TRACE(swapped);
        BackupRig rig;
        const fs::path outside = rig.tmp / "outside";
        fs::create_directories(outside);
        fs::create_directories(rig.home / backup::kBackupsDir);
        spit(rig.home / ".zshrc", "export A=1\n");
        spit(rig.src / "dir/f", "f");
        fs::create_symlink("f", rig.src / "dir/l");
        testing::LinkSwapper swapper(rig.home / swapped, outside);
        swapper.start();
        int finished = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
        while (std::chrono::steady_clock::now() < until || swapper.swaps() == 0) {
            auto s = backup::create_session(rig.home);
            if (!s) continue;
            std::uint64_t budget = backup::kPathBudget;
            (void)s->copy_path(rig.src / "dir", "remove", budget);
            (void)s->copy_file(rig.home / ".zshrc", "comment_out_line:1");
            if (auto done = std::move(*s).finish(); done && *done) ++finished;
        }
        swapper.stop();
        EXPECT_GT(finished, 0);
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(outside, ec)) << testing::slurp(outside / "MANIFEST.txt");
    }
}

// Each copy is in both lists on disk when the call returns, before any
// change it protects, marked not finished until finish drops the mark.
TEST(Backup, EveryCopyIsRecordedBeforeTheCallReturns) {
    BackupRig rig;
    spit(rig.src / "a", "one");
    spit(rig.src / "b", "two");
    const std::string head = "# Brenmoor backup\n# original path | backup path | operation | original mode | time\n";
    BackupSession s = rig.session();
    const fs::path dir = s.dir();
    EXPECT_FALSE(fs::exists(dir / "MANIFEST.txt"));
    ASSERT_TRUE(s.copy_file(rig.src / "a", "op").ok());
    EXPECT_EQ(slurp(dir / "MANIFEST.txt"), head + "# not finished\n" + s.lines()[0] + "\n");
    EXPECT_EQ(slurp(dir / "SHA256SUMS.txt"), sha256_hex("one") + "  files" + (rig.src / "a").string() + "\n");
    std::uint64_t budget = 100;
    ASSERT_TRUE(s.copy_path(rig.src / "b", "op", budget).ok());
    EXPECT_EQ(slurp(dir / "MANIFEST.txt"), head + "# not finished\n" + s.lines()[0] + "\n" + s.lines()[1] + "\n");
    EXPECT_EQ(std::system(("cd '" + dir.string() + "' && sha256sum --quiet --strict -c SHA256SUMS.txt").c_str()), 0);
    // A change without a copy is recorded on its own.
    backup::manifest_line(s, rig.src / "c", "-", "chmod 0644 -> 0600", 0644u);
    ASSERT_TRUE(s.record().ok());
    EXPECT_NE(slurp(dir / "MANIFEST.txt").find(s.lines()[2] + "\n"), std::string::npos);
    const std::vector<std::string> lines = s.lines();
    auto done = std::move(s).finish();
    ASSERT_TRUE(done.ok() && done->has_value());
    EXPECT_EQ(slurp(dir / "MANIFEST.txt"), head + lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    EXPECT_EQ(std::system(("cd '" + dir.string() + "' && sha256sum --quiet --strict -c SHA256SUMS.txt").c_str()), 0);
}

// A copy that fails part way still names what it copied before the failure;
// a session whose lists cannot be written at all leaves no folder.
TEST(Backup, AFailedCopyNamesWhatItCopiedAndAnUnwritableOneLeavesNothing) {
    BackupRig rig;
    spit(rig.src / "top/a", "ay");
    spit(rig.src / "top/b", std::string(backup::kFileCap + 1, 'b'));
    BackupSession s = rig.session();
    std::uint64_t budget = backup::kPathBudget;
    auto r = s.copy_path(rig.src / "top", "op", budget);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, BackupError::Kind::TooLarge);
    const std::string manifest = slurp(s.dir() / "MANIFEST.txt");
    EXPECT_NE(manifest.find((rig.src / "top/a").string() + " | "), std::string::npos) << manifest;

    // Room for the copy, not for its sum's line.
    spit(rig.src / "c", "cc");
    BackupSession t = rig.session();
    const fs::path dir = t.dir();
    {
        testing::FileSizeCap full(16);
        auto copied = t.copy_file(rig.src / "c", "op");
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error().kind, BackupError::Kind::Io);
        EXPECT_FALSE(std::move(t).finish().ok());
    }
    EXPECT_FALSE(fs::exists(dir));
}

// What a session killed or failed part way leaves, and what the next
// operation's sweep makes of it.
TEST(Backup, TheSweepRemovesDebrisAndWhatNoManifestNames) {
    BackupRig rig;
    const fs::path base = rig.home / backup::kBackupsDir;
    fs::create_directories(base);
    spit(rig.src / "kept", "kept");
    spit(rig.src / "later", "later");
    const std::string kept_stored = "files" + (rig.src / "kept").string();
    const std::string later_stored = "files" + (rig.src / "later").string();

    // No manifest: a session killed before its first record.
    spit(base / "20260101-000000/files/x/copy", "c");
    // Marked: one copy recorded, then killed while the next was copied and
    // its sum written.
    fs::path marked;
    {
        BackupSession s = rig.session();
        marked = s.dir();
        ASSERT_TRUE(s.copy_file(rig.src / "kept", "op").ok());
    }
    spit(marked / later_stored, "later");
    spit(marked / ".MANIFEST.txt.99999.0.tmp", "partial");
    {
        std::string sums = slurp(marked / "SHA256SUMS.txt");
        sums += sha256_hex("later") + "  " + later_stored + "\n";
        spit(marked / "SHA256SUMS.txt", sums);
    }
    const std::string marked_manifest = slurp(marked / "MANIFEST.txt");
    // Finished: left exactly as it is, whatever it holds.
    spit(base / "20260101-000002/MANIFEST.txt", "# Brenmoor backup\n");
    spit(base / "20260101-000002/extra", "mine");
    // Not a session's name, or a link: not ours to judge.
    spit(base / "my notes/a", "a");
    fs::create_directories(rig.src / "elsewhere");
    spit(rig.src / "elsewhere/a", "a");
    fs::create_directory_symlink(rig.src / "elsewhere", base / "20260101-000003");
    // A session still running (holding its lock) with nothing recorded yet.
    BackupSession live = rig.session();
    spit(live.dir() / "files/partial", "p");

    backup::sweep(rig.home);

    EXPECT_FALSE(fs::exists(base / "20260101-000000"));
    EXPECT_EQ(slurp(marked / "MANIFEST.txt"), marked_manifest);
    EXPECT_EQ(slurp(marked / kept_stored), "kept");
    EXPECT_FALSE(fs::exists(marked / later_stored));
    EXPECT_FALSE(fs::exists(marked / ".MANIFEST.txt.99999.0.tmp"));
    EXPECT_EQ(slurp(marked / "SHA256SUMS.txt"), sha256_hex("kept") + "  " + kept_stored + "\n");
    EXPECT_EQ(slurp(base / "20260101-000002/extra"), "mine");
    EXPECT_EQ(slurp(base / "my notes/a"), "a");
    EXPECT_EQ(slurp(rig.src / "elsewhere/a"), "a");
    EXPECT_TRUE(fs::is_symlink(base / "20260101-000003"));
    EXPECT_EQ(slurp(live.dir() / "files/partial"), "p");

    // The journal's remover takes an unfinished folder, marked or not, and
    // never a finished or a running one.
    EXPECT_TRUE(backup::remove_unfinished(rig.home, marked));
    EXPECT_FALSE(fs::exists(marked));
    EXPECT_FALSE(backup::remove_unfinished(rig.home, base / "20260101-000002"));
    EXPECT_FALSE(backup::remove_unfinished(rig.home, live.dir()));
    EXPECT_TRUE(fs::exists(live.dir()));
}

TEST(Backup, SetGroupIdFileKeepsItsMode) {
    BackupRig rig;
    spit(rig.src / "tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((rig.src / "tool").c_str(), 02755), 0);
    BackupSession s = rig.session();
    ASSERT_TRUE(s.copy_file(rig.src / "tool", "op").ok());
    EXPECT_EQ(fields(s.lines()[0])[3], "2755");
    EXPECT_EQ(testing::mode_of(s.dir() / ("files" + (rig.src / "tool").string())), 02755u);
}

TEST(Backup, SizeCapsAndBudget) {
    BackupRig rig;
    spit(rig.src / "exact", std::string(backup::kFileCap, 'a'));
    spit(rig.src / "over", std::string(backup::kFileCap + 1, 'b'));
    BackupSession s = rig.session();
    EXPECT_TRUE(s.copy_file(rig.src / "exact", "op").ok());
    auto over = s.copy_file(rig.src / "over", "op");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), BackupError::of(BackupError::Kind::TooLarge, rig.src / "over"));

    // The budget is taken before the copy, so a refused file still uses it.
    spit(rig.src / "small", "12345");
    std::uint64_t budget = 4;
    auto tight = s.copy_path(rig.src / "small", "op", budget);
    ASSERT_FALSE(tight.ok());
    EXPECT_EQ(tight.error().kind, BackupError::Kind::TooLarge);
    budget = backup::kFileCap + 10;
    auto capped = s.copy_path(rig.src / "over", "op", budget);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().kind, BackupError::Kind::TooLarge);
    EXPECT_EQ(budget, 9u);
}

TEST(Backup, CopyFileRefusesWhatIsNoRegularFile) {
    BackupRig rig;
    ::mkfifo((rig.src / "pipe").c_str(), 0600);
    fs::create_directories(rig.src / "dir");
    BackupSession s = rig.session();
    for (const char* name : {"pipe", "dir"}) {
        auto r = s.copy_file(rig.src / name, "op");
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), BackupError::of(BackupError::Kind::Gone, rig.src / name));
    }
    std::uint64_t budget = 100;
    auto missing = s.copy_path(rig.src / "none", "op", budget);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), BackupError::io(ENOENT));
    EXPECT_TRUE(s.lines().empty());
}

TEST(Backup, ListDirSorted) {
    BackupRig rig;
    for (const char* n : {"b", "a", "C", ".h"}) spit(rig.src / n, "");
    auto got = backup::list_dir_sorted(rig.src);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> names;
    for (const auto& p : *got) names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{".h", "C", "a", "b"}));
    auto none = backup::list_dir_sorted(rig.src / "missing");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), ENOENT);
}

TEST(Backup, WriteFileReplacesThroughTmp) {
    BackupRig rig;
    const fs::path target = rig.src / "MANIFEST.txt";
    spit(target, "old");
    ASSERT_TRUE(backup::write_file(target, "new").ok());
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(fs::exists(rig.src / "MANIFEST.tmp"));
    auto fail = backup::write_file(rig.src / "no/such/dir/x.txt", "z");
    ASSERT_FALSE(fail.ok());
    EXPECT_EQ(fail.error(), BackupError::io(ENOENT));
}

TEST(Backup, WriteFileIsPrivateAndNeverWritesThroughAPlantedName) {
    BackupRig rig;
    const fs::path target = rig.src / "MANIFEST.txt";
    // What the former fixed temporary name could be made to be.
    spit(rig.src / "outside", "keep");
    fs::create_symlink(rig.src / "outside", rig.src / "MANIFEST.tmp");
    const mode_t old_mask = ::umask(0);
    auto w = backup::write_file(target, "new");
    ::umask(old_mask);
    ASSERT_TRUE(w.ok()) << w.error().text;
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(rig.src / "outside"), "keep");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Another operation's sweep takes the lock of a session's new folder before
// the session does (and removes the folder as debris, with whatever is in it
// by then), or takes it, removes the folder and lets go: the session never
// works in that folder, it makes another, and its copy is where its answer
// says.
TEST(Backup, ASessionThatCannotTakeItsLockUsesAnotherFolder) {
    for (const bool lets_go : {false, true}) {
        SCOPED_TRACE(lets_go ? "removed and let go" : "held");
        BackupRig rig;
        spit(rig.src / ".zshrc", "old");
        int held = -1;
        fs::path taken;
        before_next_flock = [&](int fd) {
            taken = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
            held = ::open(taken.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
            if (lets_go) {
                ASSERT_EQ(::rmdir(taken.c_str()), 0);
                ::close(held);
                held = -1;
            }
        };
        auto s = backup::create_session(rig.home);
        ASSERT_TRUE(s.ok()) << s.error().display();
        ASSERT_FALSE(taken.empty());
        EXPECT_NE(s->dir(), taken);
        ASSERT_TRUE(s->copy_file(rig.src / ".zshrc", "comment_out_line:1").ok());
        if (held >= 0) {
            // The sweep that held it goes on: no manifest, so debris.
            std::error_code ec;
            fs::remove_all(taken, ec);
            ::close(held);
        }
        backup::sweep(rig.home);
        auto done = std::move(*s).finish();
        ASSERT_TRUE(done.ok() && done->has_value());
        EXPECT_EQ(slurp(**done / ("files" + (rig.src / ".zshrc").string())), "old");
        EXPECT_EQ(std::system(("cd '" + (*done)->string() + "' && sha256sum --quiet -c SHA256SUMS.txt").c_str()), 0);
        if (lets_go) continue;

        // The folder the journal named before it was made: taken meanwhile.
        auto dir = backup::free_session_dir(rig.home);
        ASSERT_TRUE(dir.ok());
        before_next_flock = [&](int fd) {
            held = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        };
        auto at = backup::create_session_at(rig.home, *dir);
        ASSERT_FALSE(at.ok());
        EXPECT_EQ(at.error(), BackupError::io(EEXIST));
        ::close(held);
    }
}

// A sweep's lock is on the folder it opened: when the name leads to another
// folder by the time it removes (its folder gone, a session's made in its
// place), the other stays.
TEST(Backup, TheSweepRemovesOnlyTheFolderWhoseLockItHolds) {
    BackupRig rig;
    const fs::path base = rig.home / backup::kBackupsDir;
    const fs::path dir = base / "20260101-000000";
    fs::create_directories(dir);
    auto b = os::open_file(base, O_RDONLY | O_DIRECTORY);
    auto swept = os::open_file(dir, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(b.ok() && swept.ok());
    ASSERT_EQ(::flock(swept->get(), LOCK_EX | LOCK_NB), 0);
    fs::remove(dir);
    spit(dir / "files/x", "a live session's copy");
    EXPECT_TRUE(backup::tidy_folder(b->get(), dir.filename().string(), swept->get()));
    EXPECT_EQ(slurp(dir / "files/x"), "a live session's copy");
}

}  // namespace
}  // namespace vorlo
