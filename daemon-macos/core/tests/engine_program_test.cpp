/*
 * Checks which sing-box program the daemon picks, when it agrees to run one and how it learns the
 * version. A test builds its Sys either on a temporary root, where small shell scripts play the
 * program, or with no root, which means the real machine. The environment variable has a say only
 * in the first mode, and in the second a program whose path fails the ownership check is not
 * started.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "daemon-macos/core/engine_program.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::spit;

// With nullopt the Sys works on the machine's own paths, otherwise below the given root. The user
// is fixed, so results don't depend on who runs the tests.
Sys make(std::optional<fs::path> root) {
    auto s = Sys::create(std::move(root), false, SysUser{"alice", "/Users/alice", 501, 20});
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

void script(const fs::path& path, const std::string& body) {
    spit(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

TEST(EngineProgram, FixtureModeFallsBackToTheEnvironmentThenHomebrew) {
    struct Case {
        const char* what;
        bool installed;
        std::optional<std::string> env;
        // The marker is needed because the root differs for each row, so the full path isn't known
        // when the table is built.
        std::string want;  // "installed" for the copy inside the root
    };
    const Case cases[] = {
        {"installed copy wins over the variable", true, "/opt/stand-in", "installed"},
        {"the variable", false, "/opt/stand-in", "/opt/stand-in"},
        {"an empty variable counts as set", false, "", ""},
        {"neither: Homebrew, even when missing", false, std::nullopt, "/opt/homebrew/bin/sing-box"},
    };
    for (const auto& c : cases) {
        testing::TempDir root;
        Sys sys = make(root.path());
        if (c.installed) script(sys.fs(Layout::sing_box_bin()), "exit 0");
        // Set for each row, so a variable left in the shell that runs the tests can't decide the
        // outcome; nullopt is the row without a variable.
        testing::ScopedEnv env(daemon::kSingBoxEnv, c.env);
        const fs::path got = daemon::resolve_sing_box(sys);
        EXPECT_EQ(got, c.want == "installed" ? sys.fs(Layout::sing_box_bin()) : fs::path(c.want)) << c.what;
    }
}

TEST(EngineProgram, OnTheMachineOnlyTheInstalledCopyCounts) {
    // A program named by the environment (or in a user's folder) is never
    // taken when root runs it.
    testing::ScopedEnv env(daemon::kSingBoxEnv, "/tmp/evil-sing-box");
    Sys sys = make(std::nullopt);
    EXPECT_EQ(daemon::resolve_sing_box(sys), Layout::sing_box_bin());
}

TEST(EngineProgram, RootOnlyChain) {
    testing::TempDir dir;
    script(dir / "prog", "exit 0");
    // The test folder sits in a folder everyone can write to.
    EXPECT_FALSE(sys::root_only_chain(dir / "prog"));
    EXPECT_FALSE(sys::root_only_chain(dir / "missing"));
    EXPECT_FALSE(sys::root_only_chain(dir.path()));  // not a regular file
    // A chain that passes must belong to root all the way up, which a test can't build for itself,
    // so the system shell serves where root owns it.
    struct stat st {};
    if (::stat("/bin/sh", &st) == 0 && st.st_uid == 0) {
        EXPECT_TRUE(sys::root_only_chain("/bin/sh"));
    }
}

TEST(EngineProgram, VersionFromItsOutputElseAssumed) {
    testing::TempDir root;
    Sys sys = make(root.path());
    struct Case {
        const char* what;
        std::string body;  // empty: no program at all
        SingBoxVersion want;
    };
    const Case cases[] = {
        {"reported", "echo 'sing-box version 1.14.2'; echo; echo 'Environment: x'", {1, 14}},
        {"nothing readable", "echo hello", {1, 13}},
        {"failing but readable", "echo 'sing-box version 1.12.0'; exit 3", {1, 12}},
        {"missing program", "", {1, 13}},
    };
    for (const auto& c : cases) {
        // The row's index gives each script its own name; for the row without a body the path is
        // simply never created.
        const fs::path prog = root / ("prog-" + std::to_string(&c - cases));
        if (!c.body.empty()) script(prog, c.body);
        // The exit status doesn't matter as long as the version line can be read: the script that
        // prints 1.12.0 and exits with 3 still gives 1.12. Without a readable line the answer is
        // 1.13.
        EXPECT_EQ(daemon::sing_box_version(sys, prog), c.want) << c.what;
    }
}

TEST(EngineProgram, AProgramFailingTheCheckIsNeverRun) {
    testing::TempDir dir;
    const fs::path marker = dir / "ran";
    // Touching the marker is the script's first act, so its absence proves the script never
    // started. The script would also report 1.14, which differs from the assumed version.
    script(dir / "prog", "touch '" + marker.string() + "'; echo 'sing-box version 1.14.0'");
    Sys machine = make(std::nullopt);
    EXPECT_EQ(daemon::sing_box_version(machine, dir / "prog"), SingBoxVersion::assumed());
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace vorlo
