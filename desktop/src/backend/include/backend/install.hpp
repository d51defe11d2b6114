#pragma once
// The privileged run of the daemon program's `install` or `uninstall`: the
// plan, its command line (through osascript for the real install), the run
// itself and the one-line JSON report it prints.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/app_mode.hpp"
#include "backend/install_plan.hpp"
#include "backend/process.hpp"
#include "base/result.hpp"

namespace vorlo {

class RealBackend;

// The installer's report as the app keeps it.
struct InstallReport {
    std::string status = "FAIL";  // "FAIL" when the report has no text status
    std::optional<std::string> error_code;
    std::optional<std::string> detail;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> gid;
    std::vector<std::string> warnings;
    std::vector<std::string> steps;
    std::vector<nlohmann::json> unfenced;
};

namespace install_error {
struct Cancelled {};                            // "USER_CANCELLED"
struct DaemonMissing { std::string path; };    // "VASTELD_MISSING:" + path
struct Message { std::string text; };          // "ARG_INVALID:<name>"
struct Code { std::string text; };             // "SPAWN:…", "WAIT:…", "OUTPUT:…", "TIMEOUT", "NO_REPORT:exit=…"
}  // namespace install_error

struct InstallError {
    std::variant<install_error::Cancelled, install_error::DaemonMissing, install_error::Message, install_error::Code>
        value;
    std::string code() const;
    bool cancelled() const { return std::holds_alternative<install_error::Cancelled>(value); }
};

// The app's `install.json`: compact, keys at, gid, port, steps, warnings.
struct InstallRecord {
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> gid;
    std::vector<std::string> warnings;
    std::vector<std::string> steps;
    std::int64_t at = 0;
    std::string to_text() const;
};

namespace install {

// How long the privileged run may take before it is killed.
inline constexpr std::chrono::seconds kRunDeadline{300};

// From $HOME, $USER, the owner of $HOME and the settings; the error value
// {"code": "DAEMON_NOT_RUNNING", "detail": "USER_UNKNOWN"} when any is missing.
Result<InstallPlan, nlohmann::json> plan(RealBackend& backend, bool retire_v5);
// The program first, then the command, the identity options and, for the
// install only, the payload and the optional options; `extra` last.
std::vector<std::string> daemon_args(const InstallPlan& plan, bool uninstall,
                                     const std::vector<std::string>& extra = {});
// `do shell script "…" with administrator privileges without altering line endings`.
std::string applescript(const InstallPlan& plan, bool uninstall);
// The daemon program run directly, unprivileged.
process::Command direct_command(const InstallPlan& plan, bool uninstall, const std::vector<std::string>& extra);
// Runs the install or uninstall as the mode says; the deadline is a
// parameter so tests need not wait five minutes.
Result<InstallReport, InstallError> run_privileged(const InstallPlan& plan, bool uninstall, const AppMode& mode,
                                                   std::chrono::milliseconds deadline = kRunDeadline);
// Whether osascript's standard error says the administrator prompt was
// cancelled (AppleScript error -128).
bool prompt_cancelled(std::string_view err);
// The first line beginning with "{", read as the report.
std::optional<InstallReport> parse_report(std::string_view text);

}  // namespace install
}  // namespace vorlo
