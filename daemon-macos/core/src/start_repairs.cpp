#include "start_repairs.hpp"

#include <string>
#include <system_error>

#include "daemon-macos/exitrec/record.hpp"

namespace vorlo::daemon {

namespace fs = std::filesystem;

void stop_left_engine(Core& core) {
    if (core.sys.plans_only() || core.engine) return;
    // Held only for this look: the bring-up takes the lock for good.
    EngineSpec spec = EngineSpec::make(core.sing_box, core.sys.fs(core.layout.state_dir()));
    std::error_code ec;
    if (!fs::exists(spec.pid_path, ec)) return;
    Engine engine(std::move(spec));
    auto left = engine.claim();
    if (!left) {
        core.log("engine: lock not taken at start: " + left.error().display());
    } else if (*left) {
        core.log("engine: stopped the engine an earlier daemon left running (pid " + std::to_string(**left) + ")");
    }
}

void repair_exit_record(Core& core, const LoadedExit& loaded) {
    if (exit::names_exit(core.exit_record, loaded)) return;
    core.exit_record = exit::record_for(loaded);
    if (auto written = exit::write_record(core.sys, core.layout, core.exit_record)) {
        core.log("exit: the record named another exit; made anew from the stored secret");
    } else {
        core.log("exit: the record named another exit; rewriting it failed: " + written.error().display());
    }
}

}  // namespace vorlo::daemon
