// Stopping the user's Claude processes for real, against fake Claudes this
// test starts. It signals every matching process of its own uid, so it runs
// only as the unprivileged test account ("nobody", which runs no Claude of
// its own) and skips anywhere else, a developer's own account included.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "backend/clean_context.hpp"
#include "os/spawn.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool as_test_account() {
    const passwd* pw = ::getpwnam("nobody");
    return pw && ::geteuid() == pw->pw_uid;
}

TEST(ClaudeStop, TermThenKillAfterFiveSeconds) {
    if (!as_test_account()) GTEST_SKIP() << "signals only as the test account";
    testing::TempDir tmp;
    const fs::path home = tmp / "home";
    const fs::path sleeper = home / ".local/bin/claude";
    fs::create_directories(sleeper.parent_path());
    fs::copy_file("/bin/sleep", sleeper);
    const fs::path cli = tmp / "lib/node_modules/@anthropic-ai/claude-code/cli.js";
    const fs::path ready = tmp / "ready";
    testing::spit(cli, "trap '' TERM\n: > \"$1\"\nwhile :; do sleep 1; done\n");

    os::SpawnSpec one;
    one.program = sleeper;
    one.args = {"60"};
    one.env = {"PATH=/usr/bin:/bin"};
    os::SpawnSpec two;
    two.program = "/bin/sh";
    two.args = {cli.string(), ready.string()};
    two.env = {"PATH=/usr/bin:/bin"};
    auto a = os::spawn(one);
    auto b = os::spawn(two);
    ASSERT_TRUE(a.ok() && b.ok());
    for (int i = 0; i < 100 && !fs::exists(ready); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(ready));

    const auto start = std::chrono::steady_clock::now();
    auto names = thorough::stop_claude_processes(home, false);
    const auto took = std::chrono::steady_clock::now() - start;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"claude", "sh"}));
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 20s);

    auto wa = a->wait(os::Deadline::after(5s));
    auto wb = b->wait(os::Deadline::after(5s));
    ASSERT_TRUE(wa.ok() && wb.ok());
    EXPECT_TRUE(WIFSIGNALED(*wa) && WTERMSIG(*wa) == SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(*wb) && WTERMSIG(*wb) == SIGKILL);
    EXPECT_TRUE(thorough::claude_processes(home).empty());
}

}  // namespace
}  // namespace vorlo
