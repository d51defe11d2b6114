/*
 * Checks how a scan context is filled from the process environment and how a HOME value is judged
 * to name the scanned home. The first test hands texts and paths straight to home_matches; the
 * second overrides variables, builds a context, then changes the same variables and builds
 * another. The overrides act on the whole process, so they must be in place before scan_context is
 * called.
 */
#include "backend/scan_context.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::health_scan {
namespace {

namespace fs = std::filesystem;

TEST(HomeMatches, CanonicalThenTextThenComponents) {
    vorlo::testing::TempDir tmp;
    fs::create_directories(tmp / "home");
    // A second name for the same folder: the link's text differs from the home, so that case can
    // match only by resolving it.
    fs::create_directory_symlink(tmp / "home", tmp / "link");
    const std::string home = (tmp / "home").string();
    struct Case {
        std::optional<std::string> env;
        fs::path home;
        bool want;
    } cases[] = {
        {std::nullopt, home, false},
        {home, home, true},
        {home + "/", home, true},
        {(tmp / "link").string(), home, true},
        {(tmp / "other").string(), home, false},
        {"/nowhere/alice/", "/nowhere/alice", true},  // neither resolves
        {"/nowhere//alice/.", "/nowhere/alice", true},
        {"/nowhere/alice", "/nowhere/bob", false},
        {"nowhere/alice", "/nowhere/alice", false},
    };
    for (const auto& c : cases) EXPECT_EQ(home_matches(c.env, c.home), c.want) << c.env.value_or("(unset)");
}

TEST(ScanContext, FromTheEnvironment) {
    vorlo::testing::TempDir tmp;
    // Of the five entries, the empty one and the relative "bin" are dropped; order and the
    // repeated /usr/local/bin are kept, which leaves three.
    vorlo::testing::ScopedEnv path("PATH", "/usr/local/bin::bin:/usr/bin:/usr/local/bin");
    vorlo::testing::ScopedEnv home("HOME", tmp.str() + "/");
    vorlo::testing::ScopedEnv config_dir("CLAUDE_CONFIG_DIR", "~/alt");
    auto c = scan_context(tmp.path(), true);
    EXPECT_EQ(c.home, tmp.path());
    EXPECT_EQ(c.path_dirs, (std::vector<fs::path>{"/usr/local/bin", "/usr/bin", "/usr/local/bin"}));
    EXPECT_EQ(c.hosts_file, "/etc/hosts");
    EXPECT_EQ(c.system_launch_agents, "/Library/LaunchAgents");
    EXPECT_EQ(c.managed_dir, "/Library/Application Support/ClaudeCode");
    EXPECT_EQ(c.config_dir_env, "~/alt");
    EXPECT_TRUE(c.home_matches);
    EXPECT_TRUE(c.full);

    path.set(std::nullopt);
    home.set(std::nullopt);
    // An empty value counts as unset, so the context holds no value rather than an empty text.
    config_dir.set("");
    c = scan_context(tmp.path(), false);
    EXPECT_TRUE(c.path_dirs.empty());
    EXPECT_EQ(c.config_dir_env, std::nullopt);
    EXPECT_FALSE(c.home_matches);
    EXPECT_FALSE(c.full);
}

}  // namespace
}  // namespace vorlo::health_scan
