#pragma once
// The uninstall's removal, step by step, and what of an install is still on
// the machine: the uninstall runs every step, the install takes off what it
// had put in place when it fails, and a test stops after any step, where a
// killed daemon would have stopped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.hpp"
#include "base/result.hpp"

namespace vorlo {

class Sys;
class Layout;

namespace install {

// What of an install can stay behind; each is looked at through Sys.
enum class Trace : std::uint8_t {
    JobFiles,       // the job's property list or the daemon program it starts
    JobLoaded,      // launchd holds the job
    Rules,          // rules loaded in the anchor
    Anchor,         // the anchor file
    PfConf,         // the anchor's block in pf.conf
    Group,          // the install group
    Tools,          // the wrap tools' folder
    EngineProgram,  // the engine program
    Receipt,        // the receipt
    StateFolder,    // the state folder: fence state, secrets, ledgers, logs
};
std::string_view trace_name(Trace t);  // "pf rules", "install group", ...
std::vector<Trace> left_behind(Sys& sys, const Layout& layout);

struct RemovalOptions {
    bool in_daemon = false;  // the running daemon removes itself: its job stays loaded until it has answered
    // The engine program a killed daemon may have left running; without
    // one, a left engine is not looked for.
    std::optional<std::filesystem::path> engine_program;
    // The state folder was there before a failed install and stays; only
    // the receipt goes.
    bool keep_state_folder = false;
};

// What the steps work from: the receipt's port and gid when there is one,
// else the id's default port and the gid the group has by name.
struct Removal {
    Removal(Sys& sys, const Layout& layout, RemovalOptions options);
    Sys& sys;
    const Layout& layout;
    RemovalOptions options;
    std::uint16_t port = 0;
    std::string group_name;
    std::optional<std::uint32_t> gid;
};

struct RemovalStep {
    std::string_view name;
    std::function<Result<void, Fail>(Removal&)> run;
};
// In their order. Two checks stand among them: "UNINSTALL_INCOMPLETE"
// ("left: pf rules, install group") before the receipt goes, and after.
std::vector<RemovalStep> removal_steps(const RemovalOptions& options);

// The first `count` steps (all of them with SIZE_MAX); the first failure
// ends it, or with `keep_going` is the answer once every step has run.
Result<void, Fail> remove_install(Removal& removal, std::size_t count, bool keep_going = false);

}  // namespace install
}  // namespace vorlo
