// The one log file: private, appended to, moved aside past its size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "os/log_file.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::os {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// An existing log keeps its content but loses access for group and others, and a missing one is
// created just as private. Missing parent folders are not created: the open fails with the error
// for an absent entry.
TEST(OpenPrivateAppend, CreatesNarrowsAndAppends) {
    testing::TempDir dir;
    const fs::path path = dir / "daemon.log";
    spit(path, "old\n");
    // Sets the wide mode outright, so the check for 0600 does not depend on the umask under which
    // the file was made.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    {
        auto file = open_private_append(path);
        ASSERT_TRUE(file);
        ASSERT_EQ(::write(file->get(), "new\n", 4), 4);
        EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(slurp(path), "old\nnew\n");
    EXPECT_EQ(testing::mode_of(path), 0600u);

    ASSERT_TRUE(open_private_append(dir / "fresh.log"));
    EXPECT_EQ(testing::mode_of(dir / "fresh.log"), 0600u);

    auto missing = open_private_append(dir / "no/such/dir.log");
    ASSERT_FALSE(missing);
    EXPECT_EQ(error_kind_text(missing.error().err), "entity not found");
}

// The limit is 10 bytes and is checked with the new line counted in. Six bytes plus "abc\n" make
// exactly 10 and stay, while seven plus four make 11 and move. The line is part of what moves, so
// the log itself is empty afterwards.
TEST(LogFile, MovesAsideOncePastItsSize) {
    struct Case {
        const char* name;
        std::string before;    // in the log before the append
        std::string old_one;   // in "{path}.1" before
        std::string line;
        std::string log_after;
        std::string old_after;  // "-": no "{path}.1"
    };
    const Case cases[] = {
        {"below the size", "", "-", "abc\n", "abc\n", "-"},
        {"exactly the size stays", "123456", "-", "abc\n", "123456abc\n", "-"},
        {"one past moves", "1234567", "-", "abc\n", "", "1234567abc\n"},
        {"the earlier move is replaced", "1234567", "older\n", "abc\n", "", "1234567abc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path path = dir / "x.log";
        // An empty text means no log exists yet, so the append has to create it.
        if (!c.before.empty()) spit(path, c.before);
        if (c.old_one != "-") spit(dir / "x.log.1", c.old_one);
        LogFile log(path, 10);
        log.append(c.line);
        EXPECT_EQ(slurp(path), c.log_after);
        EXPECT_EQ(testing::mode_of(path), 0600u);
        if (c.old_after == "-") {
            EXPECT_FALSE(fs::exists(dir / "x.log.1"));
        } else {
            EXPECT_EQ(slurp(dir / "x.log.1"), c.old_after);
        }
    }
}

// A failed open must neither throw nor disable the log. The first line is dropped rather than kept
// for later, and the next append tries the path again, so the file ends up with "kept\n" alone.
TEST(LogFile, ResumesOnceTheFileCanBeOpened) {
    testing::TempDir dir;
    const fs::path path = dir / "later/x.log";
    LogFile log(path, 1024);
    log.append("lost\n");
    fs::create_directory(dir / "later");
    log.append("kept\n");
    EXPECT_EQ(slurp(path), "kept\n");
}

}  // namespace
}  // namespace vorlo::os
