/*
 * Builds the daemon's install or uninstall command line and reads back its report. plan gathers
 * the user, the home and the settings; daemon_args turns them into arguments, which applescript
 * wraps in a shell line for the administrator prompt and direct_command passes on as a plain
 * command. run_privileged refuses bad arguments, has the AppMode supply the command and runs it
 * under a deadline. It then looks for a JSON report in the output before it considers a cancelled
 * prompt or the exit status.
 */
#include "backend/install.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <limits>

#include "backend/real_backend.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "os/error.hpp"
#include "ipc/api_base.hpp"
#include "ipc/strict_json.hpp"
#include "os/spawn.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// C0, DEL and C1. It has to see code points, not bytes: 0x80 to 0x9f also occur as continuation
// bytes inside ordinary letters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Decodes UTF-8 (already made valid) into code points.
std::u32string code_points(std::string_view utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length and the first bits, and each further byte adds six. For
        // "é", bytes c3 a9, that is (0x03 << 6) | 0x29 = 0xe9. Bytes that are not valid UTF-8
        // would give wrong lengths, so has_control passes the text through utf8_lossy first.
        const int len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        for (int k = 1; k < len && i + k < utf8.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        out.push_back(c);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

bool has_control(std::string_view bytes) {
    for (char32_t c : code_points(text::utf8_lossy(bytes)))
        if (is_control(c)) return true;
    return false;
}

InstallError message(std::string name) { return {install_error::Message{"ARG_INVALID:" + std::move(name)}}; }
InstallError code(std::string text) { return {install_error::Code{std::move(text)}}; }

// Returns the first refusal, naming the field: a newline in the home gives "ARG_INVALID:home". The
// id is held to a-z, 0-9 and "-", and the API base is checked only when there is one.
std::optional<InstallError> refuse_arguments(const InstallPlan& plan) {
    const std::pair<std::string, std::string> texts[] = {
        {plan.program.string(), "vasteld"}, {plan.payload_dir.string(), "payload"}, {plan.id, "id"},
        {plan.user, "user"},                {plan.home.string(), "home"},
    };
    for (const auto& [text, name] : texts)
        if (has_control(text)) return message(name);
    for (char c : plan.id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return message("id");
    if (plan.api_base && !api_base::check(*plan.api_base)) return message("api_base");
    return std::nullopt;
}

// A missing key or a value that is no array gives an empty list, and elements that are not strings
// are skipped: ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> text_elements(const json& doc, const char* key) {
    std::vector<std::string> out;
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Reads an integer only if it fits T, so 70000 for a 16-bit port gives nothing instead of wrapping
// to 4464. Unsigned values are read apart from signed ones because a large one would turn negative
// as int64_t. Negative numbers, and fractions such as 80.0, give nothing too.
template <class T>
std::optional<T> bounded(const json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

std::optional<std::string> text_of(const json& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The visitor needs an overload for each alternative of the variant; adding an alternative without
// one does not compile.
std::string InstallError::code() const {
    struct Visit {
        std::string operator()(const install_error::Cancelled&) const { return "USER_CANCELLED"; }
        std::string operator()(const install_error::DaemonMissing& m) const { return "VASTELD_MISSING:" + m.path; }
        std::string operator()(const install_error::Message& m) const { return m.text; }
        std::string operator()(const install_error::Code& c) const { return c.text; }
    };
    return std::visit(Visit{}, value);
}

// A missing port or gid is written as null, not left out. Bytes that are not valid UTF-8 are
// replaced, since dump would throw on them by default.
std::string InstallRecord::to_text() const {
    const json doc = {{"at", at},
                      {"gid", gid ? json(*gid) : json(nullptr)},
                      {"port", port ? json(*port) : json(nullptr)},
                      {"steps", steps},
                      {"warnings", warnings}};
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace install {

// An unset HOME, a USER that is unset, empty or not valid UTF-8, and a home that cannot be read by
// stat all give the same USER_UNKNOWN error.
Result<InstallPlan, json> plan(RealBackend& backend, bool retire_v5) {
    const json unknown = backend::err_with_detail("DAEMON_NOT_RUNNING", "USER_UNKNOWN");
    const char* home = std::getenv("HOME");
    if (!home) return unexpected(unknown);
    const char* user = std::getenv("USER");
    if (!user || !*user || text::utf8_lossy(user) != user) return unexpected(unknown);
    struct stat st {};
    if (::stat(home, &st) != 0) return unexpected(unknown);

    InstallPlan p;
    p.payload_dir = backend.config().payload_dir;
    p.program = p.payload_dir / "vasteld";
    p.id = "main";
    p.user = user;
    // The daemon maps the home below its root itself.
    p.home = backend.mode().daemon_path(home);
    // The ids are those of the home folder's owner, not of the running process.
    p.uid = st.st_uid;
    p.gid = st.st_gid;
    const auto settings = backend.settings_store().snapshot();
    // The store keeps the base as typed; the daemon is given it trimmed.
    if (settings.custom_api_base) {
        const std::string_view base = text::trim_ascii(*settings.custom_api_base);
        // A base of blanks only stays unset, so daemon_args leaves --api-base out.
        if (!base.empty()) p.api_base = std::string(base);
    }
    p.allow_local_ports = settings.allow_local_ports;
    p.retire_v5 = retire_v5;
    return p;
}

// The program comes first and the subcommand second; direct_command relies on the first. An
// uninstall gets only the identity arguments, and extra goes last in both cases.
std::vector<std::string> daemon_args(const InstallPlan& plan, bool uninstall, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {text::utf8_lossy(plan.program.string()),
                                     uninstall ? "uninstall" : "install",
                                     "--id",
                                     plan.id,
                                     "--user",
                                     plan.user,
                                     "--home",
                                     plan.home.string(),
                                     "--uid",
                                     std::to_string(plan.uid),
                                     "--gid",
                                     std::to_string(plan.gid)};
    if (!uninstall) {
        args.insert(args.end(), {"--payload", plan.payload_dir.string()});
        if (plan.retire_v5) args.push_back("--retire-v5");
        if (plan.api_base) args.insert(args.end(), {"--api-base", *plan.api_base});
        // Always given, an empty list too: the install writes what the
        // settings say, never a list an earlier install left.
        std::string ports;
        // {3000, 8080} becomes "3000,8080".
        for (auto port : plan.allow_local_ports) ports += (ports.empty() ? "" : ",") + std::to_string(port);
        args.insert(args.end(), {"--allow-local-ports", ports});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::string applescript(const InstallPlan& plan, bool uninstall) {
    std::string command;
    for (const auto& a : daemon_args(plan, uninstall)) {
        if (!command.empty()) command += ' ';
        command += text::shell_quote(a);
    }
    // do shell script raises an error on a non-zero exit and then returns no normal result. Ending
    // with true lets the report of a failed install through; the daemon's stderr is merged into
    // the same output.
    command += " 2>&1 || true";
    std::string escaped;
    for (char c : command) {
        // The second layer of quoting: shell_quote protects each argument from the shell, and this
        // protects the whole line inside an AppleScript string, so a" becomes a\".
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    // Without the last clause AppleScript turns line feeds into carriage returns, and parse_report
    // splits at line feeds.
    return "do shell script \"" + escaped + "\" with administrator privileges without altering line endings";
}

process::Command direct_command(const InstallPlan& plan, bool uninstall, const std::vector<std::string>& extra) {
    auto args = daemon_args(plan, uninstall, extra);
    process::Command c;
    c.program = args.front();
    c.args.assign(args.begin() + 1, args.end());
    return c;
}

Result<InstallReport, InstallError> run_privileged(const InstallPlan& plan, bool uninstall, const AppMode& mode,
                                                   std::chrono::milliseconds deadline) {
    if (auto refused = refuse_arguments(plan)) return unexpected(std::move(*refused));
    struct stat st {};
    // Tested before the command is built, so a missing daemon gets an error of its own with its
    // path.
    if (::stat(plan.program.c_str(), &st) != 0)
        return unexpected(InstallError{install_error::DaemonMissing{plan.program.string()}});

    process::Command command = mode.privileged_command(plan, uninstall);
    command.env = os::current_environment();
    command.deadline = deadline;
    command.poll = std::chrono::milliseconds(100);

    command.own_process_group = true;
    auto ran = process::run_checked(command);
    if (!ran) {
        // A timeout is reported bare; other failures to run carry the kind of system error after a
        // colon.
        if (ran.error().code == "TIMEOUT") return unexpected(code("TIMEOUT"));
        return unexpected(code(ran.error().code + ":" + std::string(os::error_kind_name(ran.error().err))));
    }
    const std::string out = text::utf8_lossy(ran->out);
    const std::string err = text::utf8_lossy(ran->err);
    // A report wins over everything else, even when the exit status is not zero.
    if (auto report = parse_report(out)) return std::move(*report);
    if (prompt_cancelled(err)) return unexpected(InstallError{install_error::Cancelled{}});
    // A process ended by a signal has no exit status, so it is reported as exit=-1.
    const int status = WIFEXITED(ran->wait_status) ? WEXITSTATUS(ran->wait_status) : -1;
    return unexpected(code("NO_REPORT:exit=" + std::to_string(status)));
}

// -128 is AppleScript's error number for a cancelled dialog. This is a plain substring search, so
// it is used only once no report was found.
bool prompt_cancelled(std::string_view err) {
    return err.find("-128") != std::string_view::npos || err.find("User canceled") != std::string_view::npos ||
           err.find("User cancelled") != std::string_view::npos;
}

std::optional<InstallReport> parse_report(std::string_view text) {
    std::optional<std::string_view> found;
    // Stops at the first line that starts with "{" after trimming, so log lines before the report
    // do no harm. Only that line is parsed: if it is not a JSON object, there is no report,
    // whatever follows.
    while (!text.empty() && !found) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto first = line.find_first_not_of(" \t\v\f\r");
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\v\f\r") - first + 1);
        if (line.front() == '{') found = line;
        else continue;
    }
    if (!found) return std::nullopt;
    auto parsed = strict_json::parse(*found, strict_json::kLenient);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json doc = std::move(*parsed);

    // Each field is read on its own, so one that is missing or of the wrong type does not discard
    // the rest.
    InstallReport r;
    if (auto s = text_of(doc, "status")) r.status = *s;
    r.error_code = text_of(doc, "error_code");
    r.detail = text_of(doc, "detail");
    r.port = bounded<std::uint16_t>(doc, "port");
    r.gid = bounded<std::uint32_t>(doc, "gid");
    r.warnings = text_elements(doc, "warnings");
    r.steps = text_elements(doc, "steps");
    // Elements are taken as they come, without the string filter used for warnings and steps.
    if (const auto u = doc.find("unfenced"); u != doc.end() && u->is_array()) r.unfenced.assign(u->begin(), u->end());
    return r;
}

}  // namespace install
}  // namespace vorlo
