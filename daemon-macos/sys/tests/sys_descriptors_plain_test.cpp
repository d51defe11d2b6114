// A process with every descriptor taken, which the sanitizers' runtime cannot
// run beside: it needs descriptors of its own to check a type or to report.
#include <cerrno>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon-macos/sys/sys.hpp"
#include "sys_test_util.hpp"
#include "testing/descriptors.hpp"

using namespace vorlo;
using namespace vorlo::testing;

// Out of descriptors, every call that needs one says so: a folder or file
// that is just what it should be is never refused as a link or as unsafe.
TEST(SysDirs, OutOfDescriptorsIsReportedAsThatNeverAsAPathRefusal) {
    TempDir t;
    Sys s = make_sys(t.path(), false);
    ASSERT_TRUE(s.ensure_dir(kMainState, 0755, Owner::root_wheel()).ok());
    ASSERT_TRUE(s.ensure_dir("/Users/alice/.config", 0755, Owner::user()).ok());
    ASSERT_TRUE(s.write_atomic("/Users/alice/.config/f", "x", 0644, Owner::user()).ok());
    ASSERT_TRUE(s.write_atomic(kMainState + "/f", "x", 0644, Owner::root_wheel()).ok());
    struct Case {
        const char* what;
        std::function<Result<void, Fail>()> call;
    };
    const Case cases[] = {
        {"a state folder", [&] { return s.ensure_dir(kMainState, 0755, Owner::root_wheel()); }},
        {"a folder in the home", [&] { return s.ensure_dir("/Users/alice/.config", 0755, Owner::user()); }},
        {"a new folder in the home", [&] { return s.ensure_dir("/Users/alice/.config/new", 0755, Owner::user()); }},
        {"a mode in the home", [&] { return s.set_mode("/Users/alice/.config/f", 0600); }},
        {"a group in the home", [&] { return s.set_group("/Users/alice/.config/f", 20); }},
        {"a write in the home", [&] { return s.write_atomic("/Users/alice/.config/f", "y", 0644, Owner::user()); }},
        {"a write in the state", [&] { return s.write_atomic(kMainState + "/f", "y", 0644, Owner::root_wheel()); }},
        {"a read in the home", [&]() -> Result<void, Fail> {
             auto r = s.read("/Users/alice/.config/f");
             if (!r) return unexpected(r.error());
             return {};
         }},
    };
    std::vector<std::pair<std::string, Result<void, Fail>>> got;
    {
        FdLimit limit(128);
        HeldDescriptors held;
        for (const auto& c : cases) got.emplace_back(c.what, c.call());
    }
    for (const auto& [what, r] : got) {
        ASSERT_FALSE(r.ok()) << what;
        EXPECT_EQ(r.error().err, EMFILE) << what << ": " << r.error().display();
        EXPECT_NE(r.error().code, "PATH_UNSAFE_SYMLINK") << what;
    }
    // With descriptors back, each is done.
    for (const auto& c : cases) EXPECT_TRUE(c.call().ok()) << c.what;
}
