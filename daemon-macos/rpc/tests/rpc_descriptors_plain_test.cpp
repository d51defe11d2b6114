// A server whose process is out of descriptors, which the sanitizers' runtime
// cannot run beside: it checks a type it has not met before through a pipe of
// its own, and a process out of descriptors cannot make one.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>

#include "os/fd.hpp"
#include "os/spawn.hpp"
#include "server_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"

using namespace vorlo;
using namespace vorlo::test;
using vorlo::testing::eventually;

// A server whose process has run out of descriptors, as a process of the
// protected user can make it by holding connections open: every accept then
// fails with EMFILE, and the cap never comes into play. The spare descriptor
// takes the newcomer, which takes the place of the longest-idle connection.
TEST(ServerDescriptors, OutOfDescriptorsTheNewestTakesTheLongestIdlePlace) {
    constexpr int kHeld = 100;
    vorlo::testing::TempDir dir;
    const std::string path = dir.str() + "/main.sock";
    const std::string out = dir.str() + "/out";
    auto log = os::open_file(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(log);
    os::SpawnSpec spec;
    // Set in the shell that becomes the server; the runner's own stays.
    spec.program = "/bin/sh";
    spec.args = {"-c", R"(ulimit -n 64 && exec "$0" "$@")", VORLO_FD_STARVED_SERVER, path};
    spec.env = {"PATH=/usr/bin:/bin"};
    spec.in = os::Stdio::pipe();
    spec.out = os::Stdio::from(log->get());
    auto child = os::spawn(spec);
    ASSERT_TRUE(child) << child.error().display();
    const auto said = [&](const std::string& part) { return vorlo::testing::slurp(out).find(part) != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return said("ready\n"); })) << vorlo::testing::slurp(out);

    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<Client>(path));
        ASSERT_TRUE(held.back()->connected()) << i << " " << std::strerror(errno) << "\n" << vorlo::testing::slurp(out);
    }
    // Answered within a read deadline far below the idle limit (60 s), the
    // only other way a place comes free.
    for (int i = 0; i < 3; ++i) {
        Client app(path);
        EXPECT_EQ(app.call(R"({"id":4,"cmd":"state.get"})"), R"({"id":4,"ok":true,"result":{"args":{},"cmd":"state.get"}})")
            << i << "\n" << vorlo::testing::slurp(out);
    }
    EXPECT_TRUE(said("idle while out of descriptors; closed for a new one")) << vorlo::testing::slurp(out);
    // The first held ones lost their places; the newest kept theirs.
    EXPECT_TRUE(held.front()->at_end());
    held.clear();
    child->stdin_pipe.reset();
    auto status = child->wait(os::Deadline::after(vorlo::testing::kEventually));
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_TRUE(os::exited_ok(*status)) << os::wait_status_text(*status) << vorlo::testing::slurp(out);
}
