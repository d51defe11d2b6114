// Folders walked without following links, listed, and written into by handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "os/dir_walk.hpp"
#include "os/files.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::os {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(OpenDirBelow, NamesWhereTheWalkStopped) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* rel;
        bool create;
        int err;  // 0: opened
        const char* failed_at;
    };
    const Case cases[] = {
        {"folders", [](const fs::path& r) { fs::create_directories(r / "a/b"); }, "a/b", false, 0, ""},
        {"made on the way", [](const fs::path&) {}, "a/b", true, 0, ""},
        {"missing", [](const fs::path& r) { fs::create_directory(r / "a"); }, "a/b/c", false, ENOENT, "a/b"},
        {"a link on the way",
         [](const fs::path& r) {
             fs::create_directories(r / "real/b");
             fs::create_directory_symlink(r / "real", r / "a");
         },
         "a/b", true, ELOOP, "a"},
        {"a file on the way", [](const fs::path& r) { testing::spit(r / "a", "x"); }, "a/b", true, ENOTDIR, "a"},
        {"climbing out", [](const fs::path& r) { fs::create_directory(r / "a"); }, "a/../..", false, EINVAL, "a/.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        c.make(root.path());
        auto base = open_file(root.path(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(base.ok());
        fs::path failed_at = "unset";
        auto dir = open_dir_below(base->get(), c.rel, c.create, &failed_at);
        if (c.err == 0) {
            ASSERT_TRUE(dir.ok()) << dir.error().display();
            EXPECT_TRUE(fs::is_directory(root / c.rel));
            EXPECT_EQ(failed_at, "unset");
        } else {
            ASSERT_FALSE(dir.ok());
            EXPECT_EQ(dir.error().err, c.err);
            EXPECT_EQ(failed_at, c.failed_at);
        }
    }
}

TEST(ListDir, SortedNamesAndTheHandleStaysUsable) {
    TempDir root;
    for (const char* n : {"b", "a", "c.d"}) testing::spit(root / n, "x");
    fs::create_directory(root / "sub");
    fs::create_symlink("nowhere", root / "link");
    auto dir = open_file(root.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir.ok());
    for (int round = 0; round < 2; ++round) {
        auto names = list_dir(dir->get());
        ASSERT_TRUE(names.ok()) << names.error().display();
        EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c.d", "link", "sub"}));
    }
    TempDir empty;
    auto none = open_file(empty.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(list_dir(none->get())->empty());
}

TEST(ListEntries, EachNameWithTheTypeTheListingGives) {
    TempDir root;
    testing::spit(root / "file", "x");
    fs::create_directory(root / "sub");
    fs::create_symlink("file", root / "link");
    fs::create_symlink("nowhere", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    auto got = folder_entries(root.path(), false);
    ASSERT_TRUE(got.ok()) << got.error().display();
    struct Case {
        const char* name;
        EntryType type;  // a link is a link, not what it points to
    };
    const Case cases[] = {
        {"dangling", EntryType::Link}, {"file", EntryType::File}, {"link", EntryType::Link},
        {"pipe", EntryType::Other},    {"sub", EntryType::Folder},
    };
    ASSERT_EQ(got->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ((*got)[i].name, cases[i].name);
        // Some file systems leave the type to a stat of the entry.
        if ((*got)[i].type != EntryType::Unknown) {
            EXPECT_EQ((*got)[i].type, cases[i].type);
        }
    }
    EXPECT_EQ(folder_names(root.path(), false).value(),
              (std::vector<std::string>{"dangling", "file", "link", "pipe", "sub"}));
}

TEST(CreateFileAt, NeverWritesThroughWhatIsThere) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        int err;
    };
    const Case cases[] = {
        {"fresh", [](const fs::path&) {}, 0},
        {"a file", [](const fs::path& r) { testing::spit(r / "f", "keep"); }, EEXIST},
        {"a link", [](const fs::path& r) { fs::create_symlink(r / "target", r / "f"); }, EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        c.make(root.path());
        auto dir = open_file(root.path(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(dir.ok());
        auto f = create_file_at(dir->get(), "f", 0600);
        if (c.err == 0) {
            ASSERT_TRUE(f.ok()) << f.error().display();
            EXPECT_EQ(::write(f->get(), "new", 3), 3);
            EXPECT_EQ(testing::slurp(root / "f"), "new");
        } else {
            ASSERT_FALSE(f.ok());
            EXPECT_EQ(f.error().err, c.err);
            EXPECT_FALSE(fs::exists(root / "target"));
        }
    }
}


TEST(FolderNames, ListsSortedNamesAndRefusesWhatIsNoFolder) {
    testing::TempDir tmp;
    testing::spit(tmp / "d/b.plist", "x");
    testing::spit(tmp / "d/a", "x");
    testing::spit(tmp / "d/.hidden", "x");
    fs::create_directory(tmp / "d/sub");
    fs::create_directory(tmp / "empty");
    testing::spit(tmp / "file", "x");
    fs::create_symlink(tmp / "d", tmp / "link");
    const std::vector<std::string> d_names = {".hidden", "a", "b.plist", "sub"};
    struct Case {
        const char* name;
        fs::path dir;
        bool follow;
        std::vector<std::string> names;
        std::vector<int> errs;  // empty: listed; else one of these
    };
    const Case cases[] = {
        {"a folder", tmp / "d", false, d_names, {}},
        {"an empty folder", tmp / "empty", false, {}, {}},
        {"a link followed", tmp / "link", true, d_names, {}},
        {"a link not followed", tmp / "link", false, {}, {ELOOP, ENOTDIR}},
        {"missing", tmp / "none", true, {}, {ENOENT}},
        {"a file", tmp / "file", true, {}, {ENOTDIR}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = folder_names(c.dir, c.follow);
        if (c.errs.empty()) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(*got, c.names);
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(std::find(c.errs.begin(), c.errs.end(), got.error().err), c.errs.end()) << got.error().display();
        }
    }
}

}  // namespace
}  // namespace vorlo::os
