// A folder's names read in one pass: what it lists and what it refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "os/dir_walk.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::os {
namespace {

namespace fs = std::filesystem;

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
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.names);
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(std::find(c.errs.begin(), c.errs.end(), got.error().err), c.errs.end()) << got.error().text();
        }
    }
}

}  // namespace
}  // namespace vorlo::os
