// "uninstall.run": the whole install removed by the running daemon, without
// a second password prompt. The launchd job stays loaded (it is running this
// process); the run loop unloads it once the reply has gone out.
#include "daemon-macos/core/core.hpp"
#include "daemon-macos/install/operations.hpp"

namespace vorlo {

Result<nlohmann::json, RpcError> Core::cmd_uninstall_run() {
    withdraw_pass();
    if (engine) {
        engine->stop();
        engine.reset();
    }
    loaded_exit.reset();
    exit_record = ExitRecord{};

    // A failure keeps the receipt: the daemon goes on serving, and the app
    // can ask again or fall back to the privileged command line.
    if (auto removed = install::uninstall_with(sys, layout, true, sing_box); !removed)
        return unexpected(daemon::internal(removed.error()));
    receipt.reset();
    fence.temp_allow_until.reset();
    fence.session_until.reset();
    uninstalled = true;
    log("uninstall.run: removed; launchd bootout follows");
    drain_steps();
    return nlohmann::json{{"ok", true}};
}

}  // namespace vorlo
