// The install mode's one seam: each answer per mode.
#include <gtest/gtest.h>

#include "backend/app_mode.hpp"
#include "ipc/frames.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;

TEST(AppMode, AnswersPerMode) {
    testing::TempDir dir;
    const fs::path root = dir / "root";
    testing::spit(root / "Library/LaunchDaemons/app.brenmoor.daemon.plist", "<plist/>");
    struct Case {
        const char* name;
        InstallMode mode;
        fs::path socket;
        std::optional<fs::path> child_root;
        bool wrapper, skips_system, files, relaunches, payload_env;
        fs::path updates;
    };
    const Case cases[] = {
        {"admin", install_mode::Admin{}, rpc::socket_path("main"), std::nullopt, true, false, false, true, false,
         "/data/updates"},
        {"dry run", install_mode::DryRun{}, rpc::socket_path("main"), std::nullopt, false, true, false, false, true,
         "/data/updates"},
        {"fake root", install_mode::FakeRoot{root}, root / "var/run/brenmoor/main.sock", root, false, false, true,
         false, true, "/home/a/Library/Application Support/app.brenmoor.desktop/updates"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AppMode m(c.mode);
        EXPECT_EQ(m.socket_path(), c.socket);
        EXPECT_EQ(m.daemon_child_root(), c.child_root);
        EXPECT_EQ(m.signs_in_through_wrapper(), c.wrapper);
        EXPECT_EQ(m.skips_system_steps(), c.skips_system);
        EXPECT_EQ(m.release_files() == real::FileUrls::Taken, c.files);
        EXPECT_EQ(m.relaunches_after_update(), c.relaunches);
        EXPECT_EQ(m.payload_from_environment(), c.payload_env);
        EXPECT_EQ(m.updates_dir("/home/a", "/data"), c.updates);
    }
    // The plist counts below the fake root only, and never in the dry run.
    EXPECT_TRUE(AppMode(install_mode::FakeRoot{root}).daemon_installed());
    EXPECT_FALSE(AppMode(install_mode::FakeRoot{dir / "elsewhere"}).daemon_installed());
    EXPECT_FALSE(AppMode(install_mode::DryRun{}).daemon_installed());
}

TEST(AppMode, DaemonPathBelowTheFakeRoot) {
    struct Case {
        InstallMode mode;
        fs::path file;
        std::string want;
    };
    const Case cases[] = {
        {install_mode::FakeRoot{"/r"}, "/r/home/a/Vorlo.pkg", "/home/a/Vorlo.pkg"},
        {install_mode::FakeRoot{"/r"}, "/r/./home/../home/a.pkg", "/home/a.pkg"},
        {install_mode::FakeRoot{"/r"}, "/other/a.pkg", "/other/a.pkg"},  // outside the root: as it is
        {install_mode::FakeRoot{"/r"}, "/r", "/r"},
        {install_mode::Admin{}, "/r/home/a.pkg", "/r/home/a.pkg"},
        {install_mode::DryRun{}, "/r/home/a.pkg", "/r/home/a.pkg"},
    };
    for (const auto& c : cases) EXPECT_EQ(AppMode(c.mode).daemon_path(c.file), c.want) << c.file;
}

}  // namespace
}  // namespace vorlo
