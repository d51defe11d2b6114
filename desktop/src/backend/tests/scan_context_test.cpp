#include "backend/scan_context.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace vorlo::health_scan {
namespace {

namespace fs = std::filesystem;

// Sets variables for one test and puts the old values back.
class Env {
public:
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~Env() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HomeMatches, CanonicalThenTextThenComponents) {
    vorlo::testing::TempDir tmp;
    fs::create_directories(tmp / "home");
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
    Env env;
    env.set("PATH", "/usr/local/bin::bin:/usr/bin:/usr/local/bin");
    env.set("HOME", (tmp.str() + "/").c_str());
    env.set("CLAUDE_CONFIG_DIR", "~/alt");
    auto c = scan_context(tmp.path(), true);
    EXPECT_EQ(c.home, tmp.path());
    EXPECT_EQ(c.path_dirs, (std::vector<fs::path>{"/usr/local/bin", "/usr/bin", "/usr/local/bin"}));
    EXPECT_EQ(c.hosts_file, "/etc/hosts");
    EXPECT_EQ(c.system_launch_agents, "/Library/LaunchAgents");
    EXPECT_EQ(c.managed_dir, "/Library/Application Support/ClaudeCode");
    EXPECT_EQ(c.config_dir_env, "~/alt");
    EXPECT_TRUE(c.home_matches);
    EXPECT_TRUE(c.full);

    env.set("PATH", nullptr);
    env.set("HOME", nullptr);
    env.set("CLAUDE_CONFIG_DIR", "");
    c = scan_context(tmp.path(), false);
    EXPECT_TRUE(c.path_dirs.empty());
    EXPECT_EQ(c.config_dir_env, std::nullopt);
    EXPECT_FALSE(c.home_matches);
    EXPECT_FALSE(c.full);
}

}  // namespace
}  // namespace vorlo::health_scan
