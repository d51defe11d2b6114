#pragma once
// The daemon's launchd system job: its property list, installing and loading
// it, whether it is loaded, and unloading and removing it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "ipc/install_id.hpp"

namespace vorlo {

class Sys;
class Layout;

namespace launchd {

inline constexpr const char* kLabel = layout::kJobLabel;  // "app.brenmoor.daemon"
inline constexpr const char* kTarget = "system/app.brenmoor.daemon";
inline constexpr const char* kLaunchctl = "/bin/launchctl";
// The standard error log in the install's state folder.
inline constexpr const char* kStderrLog = "vasteld.stderr.log";

// The twenty lines of the job's XML property list, each ended by "\n": the
// installed daemon program (never mapped into a fixture root) run with
// "run --id {id}", kept alive, restarted at most every 5 s, umask 022,
// standard error into the state folder. The program path, the id and the
// log path are escaped; the same layout always gives the same bytes.
std::string plist_text(const Layout& layout);

// "&", "<", ">" and the double quote as entities, "&" first so that no
// entity is escaped twice; the apostrophe stays.
std::string xml_escape(std::string_view text);

// Runs one command line; whether it succeeded.
using Runner = std::function<bool(const std::vector<std::string>&)>;

// Loads the job from its property list: bootout of an older copy (ignored),
// bootstrap, and, only when the bootstrap failed, one "kickstart -k".
// "DAEMON_LOAD_FAILED" (text "system/app.brenmoor.daemon") when both failed.
Result<void, Fail> load_job(const Runner& run);

// Installs the daemon program (when a source is given) as
// "/usr/local/libexec/brenmoor/vasteld" (0755 root:wheel), writes the
// property list (0644 root:wheel) and loads the job with load_job. Failures
// of the file steps keep their codes; nothing is rolled back.
Result<void, Fail> install_daemon(Sys& sys, const Layout& layout, const std::optional<std::filesystem::path>& program);

bool daemon_loaded(Sys& sys);

// Unloads the job (a failure ignored), then remove_daemon_files.
Result<void, Fail> remove_daemon(Sys& sys);

// Removes the property list and the installed program without unloading
// the job: for the running daemon uninstalling itself. The first failure.
Result<void, Fail> remove_daemon_files(Sys& sys);

}  // namespace launchd
}  // namespace vorlo
