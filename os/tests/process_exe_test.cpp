/*
 * Checks which file a process is found to be running, first with a real child started through a
 * symlink, then with a folder laid out like /proc. The live test follows the child from start to
 * zombie to reaped, waiting for each change to show. The second test passes its own root to
 * process_exe_in, which lets it set up broken entries that are hard to get from a running system.
 */
#include "os/process_exe.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "os/spawn.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "testing/eventually.hpp"

namespace vorlo::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program started through a link named "claude" (as a shell finds
// ~/.local/bin/claude) runs the file the link points at, whatever its argv[0].
TEST(ProcessExe, TheFileBehindTheLinkThenNothingOnceItEnded) {
    testing::TempDir tmp;
    const fs::path version = tmp / "versions/2.0.14";
    fs::create_directories(version.parent_path());
    // A private copy gives the child an executable path that belongs to this test, so the
    // comparison cannot match some other sleep.
    fs::copy_file("/bin/sleep", version);
    fs::create_symlink(version, tmp / "claude");
    SpawnSpec spec;
    spec.program = tmp / "claude";
    spec.args = {"30"};
    auto child = spawn(spec);
    ASSERT_TRUE(child) << child.error().display();
    auto exe = process_exe(child->pid());
    // Right after spawn the child may not have started its program yet, so the answer is asked for
    // again until it is the copied file. The last answer stays in exe for the assertions below.
    testing::eventually([&] {
        exe = process_exe(child->pid());
        return exe && *exe == version;
    });
    ASSERT_TRUE(exe) << exe.error().display();
    EXPECT_EQ(*exe, version);

    // A zombie runs nothing any more; nor does a reaped pid.
    ::kill(child->pid(), SIGKILL);
    testing::eventually([&] { return !process_exe(child->pid()); });
    auto zombie = process_exe(child->pid());
    ASSERT_FALSE(zombie);
    EXPECT_EQ(zombie.error().err, ESRCH);
    (void)child->wait();
    // After wait() the pid is free, and 0 and -1 never name a process; all three must give the
    // same ESRCH as the zombie did.
    for (pid_t pid : {child->pid(), pid_t{0}, pid_t{-1}}) {
        auto got = process_exe(pid);
        ASSERT_FALSE(got) << pid;
        EXPECT_EQ(got.error().err, ESRCH) << pid;
    }
    EXPECT_TRUE(process_exe(::getpid()));
}

TEST(ProcessExe, FromAProcShapedFolder) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "42");
    // The target need not exist, since the link's text is what comes back.
    fs::create_symlink("/Users/u/.local/share/claude/versions/2.0.14", tmp / "42/exe");
    testing::spit(tmp / "43/exe", "/not/a/link");
    fs::create_directories(tmp / "44");
    // A regular file in place of the link gives EINVAL, as readlink does. A folder without the
    // link (44), no folder (45) and pid 0 all count as no such process.
    const struct {
        pid_t pid;
        const char* want;  // or the errno
        int err;
    } cases[] = {
        {42, "/Users/u/.local/share/claude/versions/2.0.14", 0},
        {43, nullptr, EINVAL},
        {44, nullptr, ESRCH},
        {45, nullptr, ESRCH},
        {0, nullptr, ESRCH},
    };
    for (const auto& c : cases) {
        auto got = process_exe_in(tmp.path(), c.pid);
        if (c.want) {
            ASSERT_TRUE(got) << c.pid;
            EXPECT_EQ(*got, fs::path(c.want));
        } else {
            ASSERT_FALSE(got) << c.pid;
            EXPECT_EQ(got.error().err, c.err) << c.pid;
        }
    }
}

}  // namespace
}  // namespace vorlo::os
