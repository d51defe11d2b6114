#pragma once
// Sys builders for the system-layer tests (temporary folders and file
// helpers come from the shared test library).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "../src/fixture_store.hpp"  // the store is the fixture side's and the tests' only
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::testing {

// The layout of the "main" install for alice, as most tests use it.
inline Layout main_layout(const std::string& home = "/Users/alice") {
    auto l = Layout::create("main", home);
    EXPECT_TRUE(l.ok());
    return std::move(l).value();
}

// The state folder of the "main" install, its pf anchor file, and the gid
// the fixture gives its group.
inline const std::string kMainState = "/Library/Application Support/Brenmoor/main";
inline const std::string kAnchorFile = "/etc/pf.anchors/com.brenmoor";
inline constexpr std::uint32_t kInstallGid = 701;

// The Claude desktop app's executable, and the bytes of a signed Claude
// executable as the fixture reads them.
inline const std::string kDesktopExe = "/Applications/Claude.app/Contents/MacOS/Claude";
inline constexpr const char* kSignedExe = "\x7f" "ELF FIXTURE_ANTHROPIC_SIGNED";

// A fixture file of the including test folder's tests/data. Local to each
// translation unit: each test folder's batch defines its own
// VORLO_TEST_DATA_DIR, and one inline definition for all of them would read
// every folder's files from whichever folder the linker kept.
namespace {
inline std::string test_data(const std::string& name) {
    return slurp(std::filesystem::path(VORLO_TEST_DATA_DIR) / name);
}
}  // namespace

inline bool running_as_root() { return ::geteuid() == 0; }

inline SysUser sys_user(const std::string& home = "/Users/alice") {
    return SysUser{"alice", home, 501, 20};
}

inline Sys make_sys(std::optional<std::filesystem::path> root, bool dry_run,
                    SysUser user = sys_user()) {
    auto s = Sys::create(std::move(root), dry_run, std::move(user));
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

// A fresh fixture root with the "main" layout for alice; `disk` is where a
// real path lies inside it.
struct FixtureRoot {
    TempDir t;
    Sys sys = make_sys(t.path(), false);
    Layout layout = main_layout();

    std::filesystem::path disk(const std::string& real) const { return t.path() / real.substr(1); }
};

// The owner text last recorded in a fixture root's owner ledger.
inline std::optional<std::string> ledger_owner(const std::filesystem::path& root, const std::filesystem::path& real) {
    return FixtureStore(std::filesystem::canonical(root), false).ledger_owner(real);
}

// A symbolic link inside a fixture root whose own mode the fixture records
// (links have no mode of their own here), as `Sys::mode` reads it back.
inline void fixture_link(const Sys& sys, const std::filesystem::path& real, const std::filesystem::path& target,
                         const std::string& mode) {
    const std::filesystem::path disk = sys.fs(real);
    std::filesystem::create_directories(disk.parent_path());
    std::filesystem::create_symlink(target, disk);
    spit(disk.string() + kFixtureLinkModeSuffix, mode);
}


}  // namespace vorlo::testing
