// The install from a payload of the built programs, as make run installs it:
// the wrap tools it places are the working dormit and sarkel.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/payload.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;

// Installs into a fixture root, then runs the placed tools, so a tool that was copied but does not
// work fails too.
TEST(CliBuiltPayload, InstalledWrapToolsRunTheirCommands) {
    testing::TempDir root;
    testing::TempDir payload;
    testing::write_built_payload(payload.path(), VORLO_VASTELD, VORLO_SING_BOX, {}, VORLO_DORMIT, VORLO_SARKEL);
    const std::vector<std::string> env = {"TZ=UTC", "PATH=/usr/bin:/bin"};
    // The environment holds neither USER nor HOME, so the protected user comes from these options.
    const auto installed = testing::run_program({VORLO_VASTELD, "install", "--id", "main", "--uid", "501", "--gid", "20",
                                                 "--user", "u", "--home", "/Users/u", "--root", root.str(),
                                                 "--payload", payload.str()},
                                                env, "");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    const fs::path tools = root / "usr/local/libexec/brenmoor/main";
    // Compares contents, so a tool swapped for the other one would be noticed.
    EXPECT_EQ(testing::slurp(tools / "dormit"), testing::slurp(VORLO_DORMIT));
    EXPECT_EQ(testing::slurp(tools / "sarkel"), testing::slurp(VORLO_SARKEL));
    // The command comes as separate arguments, and the last one has to keep its space. printf adds
    // no newline, hence the exact text.
    const auto wrapped = testing::run_program({(tools / "dormit").string(), "printf", "%s", "through dormit"}, env, "");
    EXPECT_EQ(wrapped.out, "through dormit");
    // Here the command is a single string of shell text, and its exit code 5 has to come through
    // as the tool's own.
    const auto prefixed = testing::run_program({(tools / "sarkel").string(), "echo through sarkel; exit 5"}, env, "");
    EXPECT_EQ(prefixed.out, "through sarkel\n");
    EXPECT_EQ(prefixed.status, 5);
}

}  // namespace
}  // namespace vorlo
