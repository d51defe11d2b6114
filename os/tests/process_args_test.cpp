#include "os/process_args.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "os/spawn.hpp"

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
    const auto began = std::chrono::steady_clock::now();
    while (process_args(child->pid()) != want && std::chrono::steady_clock::now() - began < 10s)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(process_args(child->pid()), want);

    // Ended but not yet reaped: a zombie keeps no arguments.
    ::kill(child->pid(), SIGKILL);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (process_args(child->pid()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(process_args(child->pid()));
    (void)child->wait();
    EXPECT_FALSE(process_args(child->pid()));
    EXPECT_FALSE(process_args(0));
    EXPECT_FALSE(process_args(-1));
    EXPECT_TRUE(process_args(::getpid()));
}

}  // namespace
}  // namespace vorlo::os
