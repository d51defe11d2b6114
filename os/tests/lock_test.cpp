#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "os/fd.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

TEST(LockFile, HeldUntilItsDescriptorCloses) {
    testing::TempDir t;
    const auto path = t / "x.lock";
    testing::spit(path, "41\n");
    auto first = os::lock_file(path, 0600);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(testing::slurp(path), "41\n") << "taking the lock keeps what the file holds";

    // A second open of the file does not get it, and does not wait.
    auto second = os::lock_file(path, 0600);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().err, EWOULDBLOCK);
    EXPECT_EQ(second.error().code, "flock");

    first->reset();
    auto third = os::lock_file(path, 0600);
    EXPECT_TRUE(third);

    // Made when missing, with the mode asked for (before the umask).
    const auto fresh = t / "fresh.lock";
    auto made = os::lock_file(fresh, 0600);
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    auto missing = os::lock_file(t / "no/such/folder.lock", 0600);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().err, ENOENT);
}

}  // namespace
}  // namespace vorlo
