// The install mode's one seam: each answer per mode.
#include <unistd.h>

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
        bool keeper;    // the app keeps the daemon itself
        bool launchd;   // Repair asks launchd for the job
    };
    const Case cases[] = {
        {"admin", install_mode::Admin{}, rpc::socket_path("main"), std::nullopt, true, false, false, true, false,
         "/data/updates", false, true},
        {"dry run", install_mode::DryRun{}, rpc::socket_path("main"), std::nullopt, false, true, false, false, true,
         "/data/updates", false, false},
        {"fake root", install_mode::FakeRoot{root}, root / "var/run/brenmoor/main.sock", root, false, false, true,
         false, true, "/home/a/Library/Application Support/app.brenmoor.desktop/updates", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AppMode m(c.mode);
        EXPECT_EQ(m.socket_path(), c.socket);
        EXPECT_EQ(m.daemon_child_root(), c.child_root);
        EXPECT_EQ(m.signs_in_through_wrapper(), c.wrapper);
        EXPECT_EQ(m.skips_system_steps(), c.skips_system);
        EXPECT_EQ(m.release_files() == http::FileUrls::Taken, c.files);
        EXPECT_EQ(m.relaunches_after_update(), c.relaunches);
        EXPECT_EQ(m.payload_from_environment(), c.payload_env);
        EXPECT_EQ(m.updates_dir("/home/a", "/data"), c.updates);
        EXPECT_EQ(m.daemon_keeper(m.socket_path(), nullptr) != nullptr, c.keeper);
        EXPECT_EQ(m.launchd_restart().has_value(), c.launchd);
    }
    // launchd starts the job again through the administrator prompt: an
    // instance that hangs ended first, a job no longer loaded loaded again.
    const auto kick = AppMode(install_mode::Admin{}).launchd_restart();
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->program, "/usr/bin/osascript");
    EXPECT_EQ(kick->args, (std::vector<std::string>{
                              "-e", "do shell script \"/bin/launchctl kickstart -k system/app.brenmoor.daemon || "
                                    "/bin/launchctl bootstrap system /Library/LaunchDaemons/app.brenmoor.daemon.plist\" "
                                    "with administrator privileges without altering line endings"}));
    // The plist counts below the fake root only, and never in the dry run.
    EXPECT_TRUE(AppMode(install_mode::FakeRoot{root}).daemon_installed());
    EXPECT_FALSE(AppMode(install_mode::FakeRoot{dir / "elsewhere"}).daemon_installed());
    EXPECT_FALSE(AppMode(install_mode::DryRun{}).daemon_installed());
}

// What of the install the app sees, each place on its own; pf.conf only
// with the block's first line; nothing in the dry run.
TEST(AppMode, InstallTracesByPlace) {
    const std::pair<const char*, const char*> places[] = {
        {"job", "Library/LaunchDaemons/app.brenmoor.daemon.plist"},
        {"state", "Library/Application Support/Brenmoor/main/install.json"},
        {"anchor", "etc/pf.anchors/com.brenmoor"},
        {"tools", "usr/local/libexec/brenmoor/main/wrap-claude"},
    };
    for (const auto& [name, path] : places) {
        testing::TempDir dir;
        testing::spit(dir / path, "x");
        EXPECT_EQ(AppMode(install_mode::FakeRoot{dir.path()}).install_traces(), std::vector<std::string>{name});
        EXPECT_TRUE(AppMode(install_mode::DryRun{}).install_traces().empty());
    }
    testing::TempDir dir;
    EXPECT_TRUE(AppMode(install_mode::FakeRoot{dir.path()}).install_traces().empty());
    testing::spit(dir / "etc/pf.conf", "scrub-anchor \"com.apple/*\"\n# BEGIN com.brenmoor.other\n");
    EXPECT_TRUE(AppMode(install_mode::FakeRoot{dir.path()}).install_traces().empty());
    testing::spit(dir / "etc/pf.conf", "scrub-anchor \"com.apple/*\"\n# BEGIN com.brenmoor\nanchor \"com.brenmoor\"\n");
    EXPECT_EQ(AppMode(install_mode::FakeRoot{dir.path()}).install_traces(), std::vector<std::string>{"pf_conf"});
    // A link left where a folder was counts as it is.
    fs::create_directories(dir / "usr/local/libexec/brenmoor");
    fs::create_symlink(dir / "nowhere", dir / "usr/local/libexec/brenmoor/main");
    EXPECT_EQ(AppMode(install_mode::FakeRoot{dir.path()}).install_traces(),
              (std::vector<std::string>{"pf_conf", "tools"}));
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

namespace vorlo {
namespace {

// The cleanups ask the mode which file a process runs: the kernel, except
// below a fake root, whose fixture store answers as its daemon's does.
TEST(AppMode, ProcessFilesFromTheKernelOrTheFakeRootsStore) {
    testing::TempDir dir;
    const fs::path root = dir / "root";
    const fs::path proc = root / ".vastel-fixture/proc";
    fs::create_directories(proc / "4242");
    fs::create_symlink("/Users/a/.local/share/claude/versions/2.0.14", proc / "4242/exe");
    const auto me = static_cast<std::uint32_t>(::getpid());

    const AppMode fake(install_mode::FakeRoot{root});
    auto canned = fake.process_exe(4242);
    ASSERT_TRUE(canned) << canned.error().display();
    EXPECT_EQ(*canned, fs::path("/Users/a/.local/share/claude/versions/2.0.14"));
    for (std::uint32_t pid : {me, 4243u, 4294967295u}) {  // the machine's own processes are not the fixture's
        auto none = fake.process_exe(pid);
        ASSERT_FALSE(none) << pid;
        EXPECT_EQ(none.error().err, ESRCH) << pid;
    }

    for (const InstallMode& mode : {InstallMode{install_mode::Admin{}}, InstallMode{install_mode::DryRun{}}}) {
        const AppMode m(mode);
        auto mine = m.process_exe(me);
        ASSERT_TRUE(mine) << mine.error().display();
        EXPECT_EQ(*mine, fs::canonical("/proc/self/exe"));
    }
}

}  // namespace
}  // namespace vorlo
