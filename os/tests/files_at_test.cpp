// Files replaced and trees removed through a folder's handle, and the path an
// open folder has.
#include "os/files_at.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "os/dir_walk.hpp"
#include "testing/files.hpp"
#include "testing/hostile.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::os {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

Fd open_folder(const fs::path& p) { return std::move(*open_file(p, O_RDONLY | O_DIRECTORY)); }

TEST(FilesAt, WriteReplacesALinkAndKeepsNothingOnFailure) {
    TempDir dir;
    spit(dir / "outside", "theirs");
    fs::create_symlink(dir / "outside", dir / "f");
    Fd folder = open_folder(dir.path());
    ASSERT_TRUE(write_file_at(folder.get(), "f", "mine", 0640));
    EXPECT_FALSE(fs::is_symlink(dir / "f"));
    EXPECT_EQ(slurp(dir / "f"), "mine");
    EXPECT_EQ(testing::mode_of(dir / "f"), 0640u);
    EXPECT_EQ(slurp(dir / "outside"), "theirs");
    {
        testing::FileSizeCap full(2);
        auto w = write_file_at(folder.get(), "f", "longer", 0600);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().err, EFBIG);
    }
    EXPECT_EQ(slurp(dir / "f"), "mine");
    EXPECT_EQ(*folder_names(dir.path(), false), (std::vector<std::string>{"f", "outside"}));
}

TEST(FilesAt, RemoveTreeNeverFollowsALink) {
    TempDir dir;
    spit(dir / "keep/x", "x");
    spit(dir / "tree/a/b", "b");
    fs::create_symlink(dir / "keep", dir / "tree/a/link");
    fs::create_symlink(dir / "keep", dir / "top-link");
    Fd folder = open_folder(dir.path());
    ASSERT_TRUE(remove_tree_at(folder.get(), "tree"));
    ASSERT_TRUE(remove_tree_at(folder.get(), "top-link"));
    ASSERT_TRUE(remove_tree_at(folder.get(), "missing"));
    EXPECT_EQ(*folder_names(dir.path(), false), std::vector<std::string>{"keep"});
    EXPECT_EQ(slurp(dir / "keep/x"), "x");
}

TEST(FilesAt, PathOfAFolderAndLinkTargets) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "via");
    Fd via = open_folder(dir / "via");
    auto p = path_of(via.get());
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(*p, fs::canonical(dir / "real"));
    Fd folder = open_folder(dir.path());
    EXPECT_EQ(*read_link_at(folder.get(), "via"), (dir / "real").string());
    EXPECT_FALSE(read_link_at(folder.get(), "real"));
}

}  // namespace
}  // namespace vorlo::os
