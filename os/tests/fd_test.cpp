// Opening a path that must be a regular file: what it refuses, at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "os/fd.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::os {
namespace {

namespace fs = std::filesystem;

TEST(OpenRegularFile, TakesOnlyRegularFilesAndNeverWaits) {
    testing::TempDir tmp;
    testing::spit(tmp / "file", "bytes");
    fs::create_symlink(tmp / "file", tmp / "link");
    fs::create_directory(tmp / "dir");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zero");
    struct Case {
        const char* name;
        fs::path path;
        int err;  // 0: opened
    };
    const Case cases[] = {
        {"regular file", tmp / "file", 0},
        {"link to a regular file", tmp / "link", 0},
        {"folder", tmp / "dir", EISDIR},
        {"FIFO without a writer", tmp / "fifo", EINVAL},
        {"link to a device", tmp / "zero", EINVAL},
        {"missing", tmp / "none", ENOENT},
    };
    for (const auto& c : cases) {
        auto fd = open_regular_file(c.path);
        if (c.err == 0) {
            ASSERT_TRUE(fd.ok()) << c.name << ": " << fd.error().display();
            char buf[8];
            EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 5) << c.name;
        } else {
            ASSERT_FALSE(fd.ok()) << c.name;
            EXPECT_EQ(fd.error().err, c.err) << c.name;
        }
    }
}

}  // namespace
}  // namespace vorlo::os
