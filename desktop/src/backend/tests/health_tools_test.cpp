/*
 * Checks two ways of running a child program: run_with_deadline, which keeps both output streams,
 * and run_tool, which keeps standard output only. Real system programs are started, and the tests
 * look at the environment they see, the text and status that come back, and what remains after a
 * time-out. An empty result means that the program could not be started or did not finish in time,
 * while a program that ran and failed still gives a result.
 */
#include "backend/health_tools.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

TEST(HealthRunner, ChildSeesOnlyItsVariables) {
    auto r = health::run_with_deadline("/usr/bin/env", {}, 10);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success);
    // Comparing the whole output shows that nothing is inherited from the test's own environment.
    EXPECT_EQ(r->stdout_text, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");

    auto t = health_scan::run_tool("/usr/bin/env", {}, "/home/someone");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->first);
    EXPECT_EQ(t->second,
              "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin\n"
              "HOME=/home/someone\nTERM=dumb\nNO_COLOR=1\n");
}

TEST(HealthRunner, OutputsStatusAndStreams) {
    struct Case {
        const char* script;
        bool success;
        const char* out;
        const char* err;
    };
    // In the second case printf emits byte 0xFF, which is not valid UTF-8 and comes back as
    // U+FFFD, the bytes EF BF BD. The expected literal is split before "b" because b would
    // otherwise be read as a further hex digit. Exit status 3 gives success false, yet the output
    // is kept.
    const Case cases[] = {
        {"echo out; echo err >&2", true, "out\n", "err\n"},
        {"printf 'a\\377b'; exit 3", false, "a\xEF\xBF\xBD" "b", ""},
        {"read line || echo eof", true, "eof\n", ""},  // standard input is the null device
    };
    for (const auto& c : cases) {
        auto r = health::run_with_deadline("/bin/sh", {"-c", c.script}, 10);
        ASSERT_TRUE(r) << c.script;
        EXPECT_EQ(r->success, c.success) << c.script;
        EXPECT_EQ(r->stdout_text, c.out) << c.script;
        EXPECT_EQ(r->stderr_text, c.err) << c.script;
    }
    // run_tool sends standard error to the null device.
    auto t = health_scan::run_tool("/bin/sh", {"-c", "echo err >&2; exit 1"}, "/tmp");
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->first);
    EXPECT_EQ(t->second, "");
}

// A runner that waited for the exit before reading would hang here: the child blocks on a full
// pipe and never exits. Both streams are overfilled, so they have to be drained together.
TEST(HealthRunner, OutputBeyondAPipeIsCapturedInFull) {
    // Far more than a pipe holds, written before the program exits.
    auto r = health::run_with_deadline("/bin/sh", {"-c", "yes abcdefg | head -c 1048576; head -c 70000 /dev/zero >&2"}, 20);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->stdout_text.size(), 1048576u);
    EXPECT_EQ(r->stdout_text.substr(0, 16), "abcdefg\nabcdefg\n");
    EXPECT_EQ(r->stderr_text.size(), 70000u);
    auto t = health_scan::run_tool("/bin/sh", {"-c", "yes abcdefg | head -c 1048576"}, "/tmp");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->second.size(), 1048576u);
}

TEST(HealthRunner, PastTheDeadlineGivesNothingAndLeavesNoProcess) {
    testing::TempDir dir;
    auto pid_file = dir / "pid";
    // The shell writes its own pid, and exec lets sleep take over that same process. The file
    // therefore names exactly the process that has to be gone.
    const std::string script = "echo $$ > '" + pid_file.string() + "'; exec sleep 60";
    auto started = std::chrono::steady_clock::now();
    auto r = health::run_with_deadline("/bin/sh", {"-c", script}, 1);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(r);
    // Far above the one-second deadline to allow for a slow machine, but well below the 60 seconds
    // of the sleep.
    EXPECT_LT(took, std::chrono::seconds(30));
    auto text = testing::slurp(pid_file);
    ASSERT_FALSE(text.empty());
    pid_t pid = std::stoi(text);
    // Killed and reaped: the pid names no process, not even a zombie.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A failure to start gives no result at all, which callers can tell apart from a program that ran
// and returned an error status.
TEST(HealthRunner, MissingOrUnrunnableProgramGivesNothing) {
    testing::TempDir dir;
    testing::spit(dir / "not-executable", "#!/bin/sh\necho hi\n");
    for (const auto& p : {dir / "missing", dir / "not-executable"}) {
        EXPECT_FALSE(health::run_with_deadline(p, {"--version"}, 5)) << p;
        EXPECT_FALSE(health_scan::run_tool(p, {}, dir.path())) << p;
    }
}

}  // namespace
}  // namespace vorlo
