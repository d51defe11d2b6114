#pragma once
// AppMode: what differs between the normal app, the dry run and the fake
// root, answered in one place. It is built once from the install mode when
// the backend starts; callers ask it and never look at the mode themselves.
// A question whose answer differs by mode is added here and answered once per
// mode in app_mode.cpp.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "backend/backend_config.hpp"
#include "backend/daemon_keeper.hpp"
#include "backend/http_get.hpp"
#include "backend/install_plan.hpp"
#include "backend/process.hpp"
#include "core/release.hpp"

namespace vorlo {

class AppMode {
public:
    explicit AppMode(const InstallMode& mode);

    // "Admin", "DryRun" or "FakeRoot(\"{root}\")", for the diagnostics file;
    // never a reason to behave differently.
    std::string text() const;

    // The install or uninstall of the plan: through the administrator prompt
    // in the normal app, the daemon program run directly with "--dry-run"
    // (after printing the prompt's script) in the dry run, and with
    // "--root {root}" below the fake root.
    process::Command privileged_command(const InstallPlan& plan, bool uninstall) const;
    // The daemon's LaunchDaemon property list exists (below the fake root in
    // that mode); never in the dry run.
    bool daemon_installed() const;
    // What of the daemon's install the app can see without administrator
    // rights, by name, in this order: "job" (the property list), "state" (the
    // folder of the receipt, the fence state and the secrets), "anchor" (the
    // pf anchor file), "pf_conf" (its block in /etc/pf.conf), "tools" (the
    // wrap tools' folder). Below the fake root in that mode; none in the dry
    // run.
    std::vector<std::string> install_traces() const;
    // Where the daemon's socket is.
    std::filesystem::path socket_path() const;
    // The root the app runs the daemon itself below: only the fake root, as
    // launchd runs the installed daemon elsewhere.
    std::optional<std::filesystem::path> daemon_child_root() const;
    // The keeper of the daemon on the fake root, standing in for launchd;
    // none in the other modes, where launchd keeps the installed daemon.
    std::unique_ptr<DaemonKeeper> daemon_keeper(const std::filesystem::path& socket,
                                                std::shared_ptr<DaemonClock> clock) const;
    // launchd asked to start the installed job again, through the
    // administrator prompt ("kickstart -k" ends an instance that hangs; a job
    // no longer loaded is loaded again from its property list): only in the
    // normal app.
    std::optional<process::Command> launchd_restart() const;
    // The daemon's name for a file of the user's: in the fake-root mode the
    // same file as a path below "/", since the daemon resolves user paths
    // inside its root.
    std::string daemon_path(const std::filesystem::path& file) const;

    // Sign-in goes through the daemon's wrapper only in the normal app.
    bool signs_in_through_wrapper() const;
    // The thorough clean leaves the system's own steps out in the dry run.
    bool skips_system_steps() const;
    // Only a fixture run publishes its releases as local files.
    http::FileUrls release_files() const;
    // Where downloaded update packages wait.
    std::filesystem::path updates_dir(const std::filesystem::path& home, const std::filesystem::path& data_dir) const;
    // Only the normal app starts itself again after an update.
    bool relaunches_after_update() const;
    // The release keys a fake-root run brings in VASTEL_RELEASE_PUBKEYS
    // (shared with its daemon child): nothing in the other modes, for a
    // value that is not UTF-8 or one that lists no valid key.
    std::optional<TrustedKeys> test_release_keys(std::optional<std::string_view> variable) const;
    // A test run (dry run or fake root) may take its payload folder from
    // the environment.
    bool payload_from_environment() const;
    // The file a running process executes, for the cleanups that stop
    // Claude: the kernel's answer, except that the fake root answers from its
    // fixture store's "proc" folder, shaped as Linux's /proc ("proc/{pid}/exe"
    // a link; no entry: the process is gone), as its daemon does. So a
    // fake-root run never signals the machine's own Claude.
    Result<std::filesystem::path, Fail> process_exe(std::uint32_t pid) const;

private:
    enum class Kind { Admin, DryRun, FakeRoot };
    Kind kind_ = Kind::Admin;
    std::filesystem::path root_;  // the fake root; "/" otherwise
};

}  // namespace vorlo
