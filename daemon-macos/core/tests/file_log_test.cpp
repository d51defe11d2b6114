/*
 * Checks the daemon's log file: the stamp and mode of what is written, the move aside at the size
 * limit, recovery from a path that cannot be opened, and the draining of recorded steps into the
 * log. A manual clock supplies the time, so whole lines can be compared byte for byte. The size
 * test depends on its order, as each line written sets up the file size for the next.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "daemon-macos/core/file_log.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

TEST(FileLog, LinesAreStampedAndTheFileIsRootOnly) {
    // The stamp carries the local offset, so the zone is pinned to get +00:00 on any machine.
    testing::ScopedEnv tz("TZ", "UTC");
    testing::TempDir dir;
    const fs::path path = dir / "state/vasteld.log";
    // A file from an earlier run with a wider mode: creating the log must keep its text and
    // tighten the mode before the first line is written.
    spit(path, "old\n");
    ::chmod(path.c_str(), 0644);
    auto clock = std::make_shared<testing::ManualClock>(testing::kT0);
    auto log = FileLog::create(path, clock);
    EXPECT_EQ(testing::mode_of(path), 0600u);
    log->line("first");
    clock->advance(61);
    // There is one stamp for each call, so the text after the break starts its line without one.
    log->line("second\nwith a break");
    EXPECT_EQ(slurp(path),
              "old\n2026-01-01T00:00:00+00:00 first\n2026-01-01T00:01:01+00:00 second\nwith a break\n");
}

TEST(FileLog, MovesAsideOncePastOneMebibyte) {
    testing::ScopedEnv tz("TZ", "UTC");
    testing::TempDir dir;
    const fs::path path = dir / "vasteld.log";
    auto clock = std::make_shared<testing::ManualClock>(testing::kT0);
    // Each line is the 25-byte stamp, a blank, the text and a line feed.
    const std::string stamp = "2026-01-01T00:00:00+00:00 ";
    // 26 for the stamp and its blank, 10 for the text and 1 for the line feed: 37 bytes.
    const std::size_t line_size = stamp.size() + 10 + 1;
    // One line short of the limit: the file reaches exactly 1 MiB and stays.
    spit(path, std::string(FileLog::kRotateAt - line_size, 'a'));
    auto log = FileLog::create(path, clock);
    log->line(std::string(10, 'b'));
    EXPECT_EQ(fs::file_size(path), FileLog::kRotateAt);
    EXPECT_FALSE(fs::exists(dir / "vasteld.log.1"));
    // The next line takes it past: written to the old file, which moves.
    log->line("c");
    // The moved file holds the full limit plus one more line: the stamp with its blank, the letter
    // c and a line feed.
    EXPECT_EQ(fs::file_size(dir / "vasteld.log.1"), FileLog::kRotateAt + stamp.size() + 2);
    // The new file is there, empty, before anything is written to it.
    EXPECT_EQ(fs::file_size(path), 0u);
    log->line("d");
    EXPECT_EQ(slurp(path), stamp + "d\n");
    EXPECT_EQ(testing::mode_of(path), 0600u);
}

TEST(FileLog, ResumesOnceTheFileCanBeMade) {
    testing::TempDir dir;
    // A plain file in the place of the parent folder makes opening the log fail, whatever rights
    // the test runs with.
    spit(dir / "blocked", "a file where the folder should be");
    const fs::path path = dir / "blocked/vasteld.log";
    auto log = FileLog::create(path, std::make_shared<testing::ManualClock>(testing::kT0));
    log->line("lost");  // nothing fails
    fs::remove(dir / "blocked");
    fs::create_directory(dir / "blocked");
    // The same log object writes again once the folder exists, so it must retry the path instead
    // of giving up after the first failure.
    log->line("kept");
    const std::string text = slurp(path);
    EXPECT_EQ(text.find("lost"), std::string::npos);
    EXPECT_NE(text.find(" kept\n"), std::string::npos);
}

TEST(FileLog, DrainWritesEachRecordedStepOnce) {
    testing::CoreRig rig;
    rig.core->drain_steps();
    EXPECT_EQ(rig.log_text(), "");
    rig.core->sys.step("write /x\nsecond line");
    rig.core->sys.step("remove /y");
    rig.core->drain_steps();
    // A second drain must find nothing left; otherwise the steps would be written twice.
    rig.core->drain_steps();
    const std::string text = rig.log_text();
    EXPECT_NE(text.find(" step: write /x\nsecond line\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" step: remove /y\n"), std::string::npos) << text;
    // The first and the last match are the same one, so the step stands in the log exactly once.
    EXPECT_EQ(text.find("remove /y"), text.rfind("remove /y"));
}

}  // namespace
}  // namespace vorlo
