#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/text.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/files_at.hpp"
#include "os/spawn.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::os {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;


TEST(ReadFile, OnlyARegularFileWithinTheCapIsRead) {
    TempDir dir;
    const fs::path p = dir / "x";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::uint64_t cap;
        bool follow_link;
        std::optional<std::string_view> fault;  // none: the content is "hello"
        const char* read_at = "x";
    };
    const Case cases[] = {
        {"regular", [&] { testing::spit(p, "hello"); }, 64, true, std::nullopt},
        {"exactly the cap", [&] { testing::spit(p, "hello"); }, 5, true, std::nullopt},
        {"one past the cap", [&] { testing::spit(p, "hello"); }, 4, true, "FILE_TOO_LARGE"},
        {"missing", [] {}, 64, true, "FILE_MISSING"},
        {"below a file", [&] { testing::spit(dir / "f", "x"); }, 64, true, "FILE_MISSING", "f/x"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 64, true, "FILE_NOT_REGULAR"},
        {"folder", [&] { fs::create_directory(p); }, 64, true, "FILE_NOT_REGULAR"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, 64, true, "FILE_NOT_REGULAR"},
        {"link to a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             fs::create_symlink(dir / "fifo", p);
         },
         64, true, "FILE_NOT_REGULAR"},
        {"link followed",
         [&] {
             testing::spit(dir / "target", "hello");
             fs::create_symlink(dir / "target", p);
         },
         64, true, std::nullopt},
        {"link refused when asked",
         [&] {
             testing::spit(dir / "target", "hello");
             fs::create_symlink(dir / "target", p);
         },
         64, false, "FILE_IS_LINK"},
        {"no link, none followed", [&] { testing::spit(p, "hello"); }, 64, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
        c.make();
        auto got = read_file(dir / c.read_at, c.cap, ReadOptions{c.follow_link});
        if (!c.fault) {
            ASSERT_TRUE(got.ok()) << got.error().display();
            EXPECT_EQ(*got, "hello");
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().code, *c.fault) << got.error().display();
        }
    }
}

TEST(ReadFile, FaultsHaveCodes) {
    struct Case {
        std::string_view constant;
        std::string_view code;
    };
    for (const auto& c : {Case{kFileMissing, "FILE_MISSING"}, Case{kFileNotRegular, "FILE_NOT_REGULAR"},
                          Case{kFileTooLarge, "FILE_TOO_LARGE"}, Case{kFileIsLink, "FILE_IS_LINK"},
                          Case{kFileReadFailed, "FILE_READ_FAILED"}})
        EXPECT_EQ(c.constant, c.code);
    // The text is the failed call's, behind the code.
    TempDir dir;
    auto e = read_file(dir / "x", 64);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().display().rfind("FILE_MISSING: open: ", 0), 0u) << e.error().display();
}

TEST(ReadHead, OneReadGivesASmallFileWholeAndNeverWaits) {
    TempDir dir;
    testing::spit(dir / "f", "hello");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::size_t n;
        std::string want;
    };
    const Case cases[] = {{"room to spare", 64, "hello"}, {"exactly", 5, "hello"}, {"cut", 3, "hel"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = open_file(dir / "f", O_RDONLY);
        ASSERT_TRUE(fd.ok());
        std::string buf(c.n, '\0');
        auto got = read_head(fd->get(), buf.data(), buf.size());
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_EQ(buf.substr(0, *got), c.want);
    }
    // A FIFO whose writer holds it open but wrote nothing fails at once.
    auto reader = open_file(dir / "fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(reader.ok());
    auto writer = open_file(dir / "fifo", O_WRONLY | O_NONBLOCK);
    ASSERT_TRUE(writer.ok());
    char byte = 0;
    auto got = read_head(reader->get(), &byte, 1);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().err, EAGAIN);
}

TEST(WriteFileAtomic, ReplacesWithTheModeAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before;
        mode_t mode;
    };
    const Case cases[] = {
        {"new file", [](const fs::path&) {}, 0644},
        {"over a file", [](const fs::path& p) { testing::spit(p, "old content that is longer"); }, 0600},
        {"private mode", [](const fs::path& p) { testing::spit(p, "old"); }, 0400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path p = dir / "settings.json";
        c.before(p);
        ASSERT_TRUE(write_file_atomic(p, "{\"a\":1}", c.mode).ok());
        EXPECT_EQ(testing::slurp(p), "{\"a\":1}");
        EXPECT_EQ(testing::mode_of(p), c.mode);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

TEST(WriteFileAtomic, ALinkIsReplacedNotWrittenThrough) {
    TempDir dir;
    testing::spit(dir / "outside", "keep");
    fs::create_symlink(dir / "outside", dir / "p");
    ASSERT_TRUE(write_file_atomic(dir / "p", "new", 0600).ok());
    EXPECT_EQ(testing::slurp(dir / "outside"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir / "p"));
    EXPECT_EQ(testing::slurp(dir / "p"), "new");
}

TEST(WriteFileAtomic, AFailedReplaceKeepsTheOldFileAndNoTemporary) {
    TempDir dir;
    // A folder at the path: the rename fails after the temporary file was written.
    fs::create_directory(dir / "p");
    testing::spit(dir / "p" / "inside", "keep");
    auto w = write_file_atomic(dir / "p", "new", 0600);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().code, "rename");
    EXPECT_EQ(testing::slurp(dir / "p" / "inside"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    auto missing = write_file_atomic(dir / "none" / "p", "new", 0600);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().err, ENOENT);
}

// The id of a process that ran and was reaped here: no process has it now.
pid_t ended_pid() {
    SpawnSpec spec;
    spec.program = "/bin/true";
    auto ended = spawn(spec);
    if (!ended) return 0;
    const pid_t pid = ended->pid();
    (void)ended->wait();
    return pid;
}

// Temporary files of write_file_atomic that a killed writer left: only those
// named for the path whose process is gone go.
TEST(RemoveStaleTemps, OnlyTheTemporariesOfEndedWritersOfThatFile) {
    TempDir dir;
    const pid_t gone = ended_pid();
    ASSERT_GT(gone, 0);
    const std::string own = std::to_string(::getpid());
    const struct {
        std::string name;
        bool stays;
    } cases[] = {
        {".p." + std::to_string(gone) + ".0.tmp", false},
        {".p." + std::to_string(gone) + ".17.tmp", false},
        {".p." + own + ".0.tmp", true},  // this process may be writing it now
        {".p.1.0.tmp", true},             // a live process
        {".q." + std::to_string(gone) + ".0.tmp", true},
        {".p." + std::to_string(gone) + ".tmp", true},
        {"p.tmp", true},
        {"p", true},
    };
    for (const auto& c : cases) testing::spit(dir / c.name, "x");
    remove_stale_temps(dir / "p");
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
    remove_stale_temps(dir / "none" / "p");  // no folder: nothing to do
}

// Every whole-file writer's temporary has one name, whose writer a sweep at
// start reads back whatever the leaf holds.
TEST(TempLeaf, OneNameForEveryWriterWithItsProcess) {
    const std::string own = std::to_string(::getpid());
    const std::string a = temp_leaf("engine.pid");
    const std::string b = temp_leaf("engine.pid");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with(".engine.pid." + own + ".") && a.ends_with(".tmp")) << a;
    EXPECT_EQ(temp_writer(a), ::getpid());
    const struct {
        std::string name;
        pid_t writer;
    } cases[] = {
        {".fence.json.12.3.tmp", 12},
        {".a\nb | c.7.0.tmp", 7},
        {".x.12.tmp", 0},           // no counter
        {"..12.3.tmp", 0},          // no leaf
        {".a.12.x.tmp", 0},
        {".a.1234567890.1.tmp", 0},  // no process id has ten digits
        {"a.12.3.tmp", 0},
        {".a.12.3.tmp.part", 0},
        {".fence.json.vastel-tmp-12-3", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_writer(c.name), c.writer) << c.name;
}

// A name may be 255 bytes: a leaf that long still gets a temporary name a
// file system takes, one of its own for each long leaf, that the writers
// use and the sweep of a dead writer's files knows.
TEST(TempLeaf, AnyLegalLeafHasALegalTemporaryName) {
    TempDir dir;
    const pid_t gone = ended_pid();
    ASSERT_GT(gone, 0);
    std::string utf8;  // 85 three-byte characters
    while (utf8.size() < 255) utf8 += "\xE6\x96\x87";
    const std::string leaves[] = {std::string(229, 'a'), std::string(230, 'a'), std::string(255, 'a'),
                                  std::string(254, 'a') + "b", utf8};
    std::set<std::string> names;
    for (const auto& leaf : leaves) {
        SCOPED_TRACE(leaf.size());
        const std::string t = temp_leaf(leaf);
        EXPECT_LE(t.size(), 255u);
        EXPECT_EQ(temp_writer(t), ::getpid());
        EXPECT_TRUE(text::valid_utf8(t));
        EXPECT_TRUE(names.insert(t.substr(0, t.rfind('.', t.size() - 5))).second) << t;
        ASSERT_TRUE(write_file_atomic(dir / leaf, "whole", 0600)) << t;
        EXPECT_EQ(testing::slurp(dir / leaf), "whole");
        auto at = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(at);
        ASSERT_TRUE(write_file_at(at->get(), leaf, "at", 0600));
        EXPECT_EQ(testing::slurp(dir / leaf), "at");

        // What a killed writer of that leaf left goes; another's stays.
        std::string stale = t;
        stale.replace(t.rfind('.', t.rfind('.', t.size() - 5) - 1) + 1, std::to_string(::getpid()).size(),
                      std::to_string(gone));
        testing::spit(dir / stale, "half");
        const std::string other = "." + std::string(200, 'z') + "." + std::to_string(gone) + ".0.tmp";
        testing::spit(dir / other, "not ours");
        remove_stale_temps(dir / leaf);
        EXPECT_FALSE(fs::exists(dir / stale)) << stale;
        EXPECT_TRUE(fs::exists(dir / other));
        fs::remove(dir / other);
        fs::remove(dir / leaf);
    }
}

TEST(MoveFile, PublishesUnderTheNewNameOrFailsWithTheCause) {
    TempDir tmp;
    testing::spit(tmp / "a.part", "new");
    testing::spit(tmp / "a", "old");
    ASSERT_TRUE(move_file(tmp / "a.part", tmp / "a"));
    EXPECT_EQ(testing::slurp(tmp / "a"), "new");
    EXPECT_FALSE(fs::exists(tmp / "a.part"));

    auto missing = move_file(tmp / "none", tmp / "b");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().err, ENOENT);
    EXPECT_FALSE(fs::exists(tmp / "b"));
}

TEST(ReplaceFile, TheCallersTemporaryNameAndModes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> before;
        ReplaceOptions options;
        int err;          // 0: replaced
        mode_t mode = 0;  // of the result
    };
    const Case cases[] = {
        {"fresh, the final mode given", [](const fs::path&) {}, {.create_mode = 0600, .final_mode = 0640}, 0, 0640},
        {"a stale temporary file is truncated", [](const fs::path& d) { testing::spit(d / "p.tmp", "stale and long"); },
         {.final_mode = 0600}, 0, 0600},
        {"exclusive refuses a temporary file that is there",
         [](const fs::path& d) { testing::spit(d / "p.tmp", "stale"); }, {.exclusive = true}, EEXIST},
        {"a link at the temporary name is not followed",
         [](const fs::path& d) { fs::create_symlink(d / "outside", d / "p.tmp"); }, {}, ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::spit(dir / "p", "old");
        c.before(dir.path());
        auto w = replace_file(dir / "p.tmp", dir / "p", "new", c.options);
        if (c.err == 0) {
            ASSERT_TRUE(w.ok()) << w.error().display();
            EXPECT_EQ(testing::slurp(dir / "p"), "new");
            EXPECT_EQ(testing::mode_of(dir / "p"), c.mode);
            EXPECT_FALSE(fs::exists(dir / "p.tmp"));
        } else {
            ASSERT_FALSE(w.ok());
            EXPECT_EQ(w.error().err, c.err);
            EXPECT_EQ(testing::slurp(dir / "p"), "old");
            EXPECT_FALSE(fs::exists(dir / "outside"));
        }
    }
}

}  // namespace
}  // namespace vorlo::os
