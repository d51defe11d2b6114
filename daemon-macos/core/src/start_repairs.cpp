/*
 * Clears away what a daemon that died midway left on disk or running, working through the core's
 * own `sys` and `layout`. The two file steps judge by what is on disk: the process id in a
 * temporary's name, or two secrets lying side by side. The engine step works with an engine object
 * of its own and leaves `core.engine` unset. The record step needs an exit that is already loaded,
 * so it has to follow the loading. Failures are logged and not returned, so the start goes on.
 */
#include "start_repairs.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "os/files.hpp"
#include "daemon-macos/exitrec/secrets.hpp"

namespace vorlo::daemon {

namespace fs = std::filesystem;

namespace {

// Asked of the real process table even in a fixture: the writers are real.
bool alive(std::uint64_t pid) {
    // `kill` gives 0 and negative ids a group meaning, so 0 and values that would not fit a
    // positive `pid_t` are ruled out first.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT32_MAX)) return false;
    if (pid == static_cast<std::uint64_t>(::getpid())) return true;
    // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
    // may not be signalled, so it counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void sweep_own_temporaries(Core& core) {
    const Layout& layout = core.layout;
    const fs::path folders[] = {
        layout.state_dir(),
        exit::secrets_dir(layout),
        layout.updates_dir(),
        Layout::daemon_plist().parent_path(),
        Layout::pf_anchor_file().parent_path(),
        Layout::code_managed_dir(),
        Layout::desktop_policy().parent_path(),
    };
    std::size_t removed = 0;
    for (const fs::path& folder : folders) {
        for (const fs::path& path : core.sys.list_dir(folder)) {
            const pid_t writer = os::temp_writer(path.filename().native());
            // A writer of 0 marks a name that is not a temporary's. A reused process id makes a
            // leftover look alive, which merely keeps the file.
            if (writer == 0 || alive(static_cast<std::uint64_t>(writer)) || !core.sys.is_regular_file(path)) continue;
            if (auto gone = core.sys.remove_file(path)) {
                ++removed;
            } else {
                core.log("start: leftover " + path_text(path) + " not removed: " + gone.error().display());
            }
        }
    }
    if (removed) core.log("start: removed " + std::to_string(removed) + " leftover temporary files");
}

void remove_shadowed_secret(Core& core) {
    const Layout& layout = core.layout;
    // Both files must be there: a proxy secret on its own is the one in use and stays.
    if (!core.sys.is_regular_file(layout.secret_identity()) || !core.sys.exists(layout.secret_proxy())) return;
    if (auto gone = core.sys.remove_file(layout.secret_proxy())) {
        core.log("start: removed the proxy secret a key file overrides");
    } else {
        core.log("start: the proxy secret a key file overrides not removed: " + gone.error().display());
    }
}

void stop_left_engine(Core& core) {
    // The daemon's loop runs only on the machine and in a fixture root (the
    // command line starts none for a plan), so an engine left behind is one
    // that really runs.
    if (core.engine) return;
    // Held only for this look: the bring-up takes the lock for good.
    EngineSpec spec = EngineSpec::make(core.sing_box, core.sys.fs(core.layout.state_dir()));
    // With the error code form a failed lookup does not throw; it counts as no pid file.
    std::error_code ec;
    if (!fs::exists(spec.pid_path, ec)) return;
    Engine engine(std::move(spec));
    // Three outcomes: an error when the claim failed, an empty value when no engine was left, or
    // the pid of the one stopped.
    auto left = engine.claim();
    if (!left) {
        core.log("engine: lock not taken at start: " + left.error().display());
    } else if (*left) {
        core.log("engine: stopped the engine an earlier daemon left running (pid " + std::to_string(**left) + ")");
    }
}

void repair_exit_record(Core& core, const LoadedExit& loaded) {
    if (exit::names_exit(core.exit_record, loaded)) return;
    // Memory is corrected before the disk, so this run uses the matching record even when the
    // write fails.
    core.exit_record = exit::record_for(loaded);
    if (auto written = exit::write_record(core.sys, core.layout, core.exit_record)) {
        core.log("exit: the record named another exit; made anew from the stored secret");
    } else {
        core.log("exit: the record named another exit; rewriting it failed: " + written.error().display());
    }
}

}  // namespace vorlo::daemon
