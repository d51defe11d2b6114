/*
 * Checks how a process's arguments are read, once on a live child and once on hand-made byte
 * blocks. The first test follows a spawned sleep through running, killed and reaped, polling
 * because each change of state happens some time after the call that causes it. The second builds
 * blocks with procargs() and feeds them to parse_procargs2, so the layout rules can be tested
 * without a real process behind them.
 */
#include "os/process_args.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "os/spawn.hpp"
#include "testing/eventually.hpp"

namespace vorlo::os {
namespace {

using namespace std::chrono_literals;

TEST(ProcessArgs, AChildAsStartedThenNothingOnceItEnded) {
    SpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    auto child = spawn(spec);
    ASSERT_TRUE(child) << child.error().display();
    // Once the child has run its program (spawn may return a moment before).
    const std::vector<std::string> want{"/bin/sleep", "30"};
    // Polling only waits for the state; the EXPECT after it repeats the question, so a failure
    // prints the arguments actually found.
    testing::eventually([&] { return process_args(child->pid()) == want; });
    EXPECT_EQ(process_args(child->pid()), want);

    // Ended but not yet reaped: a zombie keeps no arguments.
    ::kill(child->pid(), SIGKILL);
    // The kill returns before the child is gone, so this waits until its arguments vanish. The
    // child is not reaped until wait(), which keeps the pid taken in the meantime.
    testing::eventually([&] { return !process_args(child->pid()); });
    EXPECT_FALSE(process_args(child->pid()));
    (void)child->wait();
    EXPECT_FALSE(process_args(child->pid()));
    // Zero and negative numbers name no single process, so they give nothing, while the test's own
    // pid must give a result.
    EXPECT_FALSE(process_args(0));
    EXPECT_FALSE(process_args(-1));
    EXPECT_TRUE(process_args(::getpid()));
}

// What KERN_PROCARGS2 gives: the count, the path padded with NULs to a whole
// number of words, the arguments, the environment.
std::string procargs(int argc, const std::string& path, std::size_t padding, const std::vector<std::string>& strings) {
    std::string out(sizeof argc, '\0');
    std::memcpy(out.data(), &argc, sizeof argc);
    out += path;
    // One NUL ends the path and the rest is padding. For a 12-character path, 12 + 1 + 3 makes 16,
    // two words of eight.
    out.append(1 + padding, '\0');
    for (const auto& s : strings) out += s + '\0';
    return out;
}

// An empty argv[0] looks just like padding, so a parser that skips every NUL after the path would
// lose it and take an environment string as the last argument. The padding must therefore be
// computed from the path's length. Blocks that contradict this, such as "xy" starting where the
// third padding byte belongs, give no result at all rather than shifted arguments.
TEST(ProcessArgs, TheMacLayoutSkipsOnlyThePathsPadding) {
    using Args = std::vector<std::string>;
    const Args run{"", "run", "-c", "/x/config.json"};
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<Args> want;
    };
    const std::string path7 = "/bin/sh";          // 8 with its NUL: no padding
    const std::string path12 = "/usr/bin/env";    // 13: three NULs of padding
    const std::string path15 = "/opt/x/sing-box";  // 16: none
    const Case cases[] = {
        {"plain", procargs(2, path12, 3, {"/usr/bin/env", "true", "PATH=/bin"}), Args{"/usr/bin/env", "true"}},
        {"an empty argv[0] after padding", procargs(4, path12, 3, {"", "run", "-c", "/x/config.json", "PATH=/bin"}),
         run},
        {"an empty argv[0] right after the path", procargs(4, path7, 0, {"", "run", "-c", "/x/config.json", "PATH=/bin"}),
         run},
        {"two empty ones first", procargs(3, path15, 0, {"", "", "x", "HOME=/"}), Args{"", "", "x"}},
        {"an empty one inside", procargs(3, path12, 3, {"a", "", "b", "PATH=/bin"}), Args{"a", "", "b"}},
        {"no environment", procargs(1, path12, 3, {"env"}), Args{"env"}},
        {"the last one cut off", procargs(1, path12, 3, {}) + "env", Args{"env"}},
        {"fewer than counted", procargs(3, path12, 3, {"a", "b"}), std::nullopt},
        {"padding holding a byte", procargs(1, path12, 1, {"xy", "z"}), std::nullopt},
        {"no padding where it belongs", procargs(1, path12, 0, {"a"}), std::nullopt},
        {"no arguments counted", procargs(0, path12, 3, {"PATH=/bin"}), std::nullopt},
        {"a path without its end", std::string(4, '\0').replace(0, 1, 1, '\1') + "/bin/sh", std::nullopt},
        {"shorter than the count", std::string(2, '\1'), std::nullopt},
    };
    // The second argument is the word size to which the path and its NUL are rounded up. An
    // argument cut off by the end of the block is still accepted, but one missing altogether is
    // not.
    for (const auto& c : cases) EXPECT_EQ(parse_procargs2(c.bytes, 8), c.want) << c.what;
    // A 32-bit process pads to four bytes.
    EXPECT_EQ(parse_procargs2(procargs(2, "/bin/ls", 0, {"", "-l", "TERM=x"}), 4), (Args{"", "-l"}));
}

}  // namespace
}  // namespace vorlo::os
