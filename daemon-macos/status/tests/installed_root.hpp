#pragma once
// A fixture root installed the way the install operation leaves it: the
// group, the state folder, the anchor written, hooked into pf.conf and
// loaded, the wrap tools, the managed-settings fragment, the Desktop policy,
// the Claude executables marked, the receipt and the launchd job. Before
// the install the root holds a signed Claude command-line version and a
// signed Desktop app recent enough to be pinned.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/claude/desktop_policy.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/install/helpers.hpp"
#include "daemon-macos/install/launchd.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/group.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "install_test_util.hpp"
#include "sys_test_util.hpp"
#include "testing/ps_table.hpp"

namespace vorlo::testing {

inline constexpr const char* kClaudeVersion = "/Users/alice/.local/share/claude/versions/2.0.14";
// A command-line Claude of the protected user started from a shell, running
// with its primary group: ps names it "claude", the kernel its version file.
inline const PsProcess kUnfencedClaude{42, 501, 20, 3600, "claude", "", kClaudeVersion};
// The same Claude running with the install group.
inline const PsProcess kFencedClaude{42, 501, 701, 3600, "claude", "", kClaudeVersion};
// When the checks of an installed root run: 2026-01-01 00:00 UTC.
inline constexpr std::uint64_t kInstalledNow = 1767225600;

struct InstalledRoot {
    TempDir t;
    TempDir payload;
    Sys sys = make_sys(t.path(), false);
    Layout layout = layout_of();
    Receipt receipt;

    std::filesystem::path disk(const std::filesystem::path& real) const { return sys.fs(real); }
    void put(const std::filesystem::path& real, const std::string& bytes, unsigned mode = 0644) const {
        spit(disk(real), bytes);
        ::chmod(disk(real).c_str(), mode);
    }
    // The engine status file as the daemon core writes it.
    void engine_status(const std::string& json) const {
        put(layout.state_dir() / "engine-status.json", json);
    }

    explicit InstalledRoot(const std::string& api_base = std::string(managed::kDefaultApiBase)) {
        put(kClaudeVersion, kSignedExe, 0755);
        put(kDesktopExe, kSignedExe, 0755);
        put("/Applications/Claude.app/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>1.44121.1</string></dict></plist>\n");
        install(api_base);
    }

private:
    void install(const std::string& api_base) {
        const std::uint16_t port = layout::default_port(layout.id());
        auto gid = group::ensure_group(sys, layout.id());
        ASSERT_TRUE(gid.ok());
        ASSERT_TRUE(sys.ensure_shared_dir(Layout::state_base()).ok());
        ASSERT_TRUE(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()).ok());
        FencePolicy fence;
        fence.gid = *gid;
        fence.engine_port = port;
        ASSERT_TRUE(fence::apply_policy(sys, layout, fence).ok());

        write_payload(payload.path());
        auto loaded = Payload::load(payload.path());
        ASSERT_TRUE(loaded.ok());
        auto digests = helpers::install_helpers(sys, layout, *loaded, *gid);
        ASSERT_TRUE(digests.ok()) << digests.error().display();

        const ManagedValues values{layout.libexec_dir(), api_base, port};
        auto fragment = managed::write_fragment(sys, layout, values);
        ASSERT_TRUE(fragment.ok()) << fragment.error().display();
        (void)desktop::repair_bundle_links(sys, layout);
        auto policy = desktop::apply_policy(sys, layout, port);
        ASSERT_TRUE(policy.ok()) << policy.error().display();
        (void)marking::repair_official_symlink(sys, layout);
        auto marks = marking::mark_all(sys, layout, *gid);
        ASSERT_TRUE(marks.ok()) << marks.error().display();

        receipt = Receipt{layout.id(), port, layout::group_name(layout.id()), *gid, *digests,
                          std::string(desktop_policy_state_name(*policy)), "0.1.7"};
        auto text = receipt.to_json();
        ASSERT_TRUE(text.ok());
        ASSERT_TRUE(sys.write_atomic(layout.receipt(), *text, 0600, Owner::root_wheel()).ok());
        ASSERT_TRUE(launchd::install_daemon(sys, layout, std::nullopt).ok());
    }
};

// The fixture's planted answers (ps, launchctl, ...) of an installed root.
inline FixtureStore store_of(const InstalledRoot& r) { return FixtureStore(r.t.path(), true); }
// The fixture's process table and per-process answers.
inline void set_processes(const InstalledRoot& r, const std::vector<PsProcess>& procs) {
    write_ps_fixture(r.t / kFixtureStoreDir, procs);
}

}  // namespace vorlo::testing
