// One command line of the daemon program, from parsing to the printed line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "daemon-macos/cli/cli.hpp"
#include "daemon-macos/core/daemon.hpp"
#include "daemon-macos/core/engine_program.hpp"
#include "daemon-macos/fence/local_ports.hpp"
#include "daemon-macos/install/op_report.hpp"
#include "daemon-macos/install/operations.hpp"
#include "daemon-macos/network/clock.hpp"
#include "daemon-macos/patrol/patrol.hpp"
#include "daemon-macos/status/report.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "ipc/frames.hpp"
#include "ipc/install_id.hpp"
#include "ipc/record_io.hpp"

namespace vorlo::cli {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How long `run` without "--uid" waits for an install to write its receipt.
constexpr int kReceiptTries = 120;
// 120 tries of 500 ms make the 60 s that note_receipt_wait announces; change the three together.
constexpr auto kReceiptNap = 500ms;

constexpr const char* kHelpHint = " (vasteld --help lists the commands and options)";

// Sent through usage_error, so the exit code is 2, the error_code is "USAGE" and this text is the
// detail.
constexpr const char* kRootRefusal =
    "PROTECTED_USER_UNRESOLVED: the daemon refuses to run for uid 0; pass --uid or write the install receipt first";

// nlohmann::json sorts its keys, so the order in which callers list them does not affect the
// printed line.
std::pair<int, std::string> answer(int code, const nlohmann::json& out) { return {code, record_io::compact(out)}; }

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable gives nothing, while one set to an empty value gives an empty string.
    if (!v) return std::nullopt;
    return std::string(v);
}

// An operation's report: exit code 1 exactly when it failed.
std::pair<int, std::string> reported(std::string op, Sys& sys, const std::string& id,
                                     Result<InstallOutcome, Fail> result) {
    const OpReport report = OpReport::from_result(std::move(op), sys, id, std::move(result));
    // Any status but "FAIL" exits with 0, so a plan counts as done.
    return {report.status == "FAIL" ? 1 : 0, report.serialize()};
}

// One full guard pass: "patrol", and "run" with "--once".
std::pair<int, std::string> patrol_once(Sys& sys, const Layout& layout) {
    auto pass = Patrol::once(sys, layout, clock::SystemClock().now());
    if (!pass) {
        return answer(1, {{"detail", pass.error().text}, {"error_code", pass.error().code}, {"op", "patrol"},
                          {"status", "FAIL"}});
    }
    return answer(0, {{"op", "patrol"}, {"report", pass->to_value()}, {"status", "PASS"}, {"steps", sys.steps()}});
}

// The lock a serving daemon holds in its state folder. A second `run` on the
// same install would take over the first one's socket and, when it stopped,
// remove it, leaving the first running and unreachable; so it is taken
// before anything is started and held until the loop has returned.
constexpr const char* kDaemonLock = "vasteld.lock";

std::pair<int, std::string> run_failed(const Fail& f) {
    return answer(1, {{"detail", f.text}, {"error_code", f.code}, {"op", "run"}, {"status", "FAIL"}});
}

Result<os::Fd, Fail> hold_daemon_lock(Sys& sys, const Layout& layout) {
    // The lock file lives in the state folder, which therefore has to exist before the lock is
    // opened.
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    const fs::path lock = sys.fs(layout.state_dir() / kDaemonLock);
    auto held = os::lock_file(lock, 0600);
    // The caller owns the returned descriptor and has to keep it for as long as the lock should
    // last.
    if (held) return std::move(*held);
    const std::string socket = path_text(sys.fs(rpc::socket_path(layout.id())));
    // Both failures carry the same error code; run_cli tells them apart by err. EWOULDBLOCK means
    // the lock is held elsewhere and becomes exit code 2, while other failures keep 1.
    if (held.error().err == EWOULDBLOCK) {
        return unexpected(Fail("SOCKET_BIND_FAILED",
                               socket + ": another vasteld serves install " + layout.id() + " (" + path_text(lock) + ")",
                               EWOULDBLOCK));
    }
    return unexpected(Fail("SOCKET_BIND_FAILED", socket + ": " + path_text(lock) + ": " + held.error().display()));
}

// Said once on standard error, so a person at a terminal knows why nothing
// happens yet; the answer itself stays the one line on standard output.
void note_receipt_wait(const std::optional<fs::path>& root, const std::string& id) {
    // With a fixture root the path named is the one inside it, the same file the wait loop reads.
    const std::string line = "vasteld: no install receipt at " + path_text(receipt_doc_path(root, id)) +
                             " yet; waiting up to 60 s for an install to write it (--uid starts without one)\n";
    (void)os::write_all(STDERR_FILENO, line);
}

std::pair<int, std::string> root_required() {
    return answer(1, {{"error_code", "RUN_AS_ROOT_REQUIRED"}, {"status", "FAIL"}});
}

}  // namespace

// The order of the steps matters: the root and id lead to the receipt, the receipt to the user,
// and the user to Sys and Layout, on which the commands work. A refusal up to that point is a
// usage error with exit code 2.
std::pair<int, std::string> run_cli(const std::vector<std::string>& argv) {
    auto parsed = parse(argv);
    if (!parsed) {
        // A word the parser does not know points to the list of those it does.
        std::string message = parsed.error();
        if (message.starts_with("unknown argument") || message == "missing command") message += kHelpHint;
        return usage_error(message);
    }
    const Args& args = *parsed;
    // Safe to dereference, as parse fails when no command was given.
    const CliCommand cmd = *args.command;

    // Help and version are answered before the id is read below, because parse lets them through
    // without one.
    if (cmd == CliCommand::Help) return {0, usage_text()};
    if (cmd == CliCommand::Version) {
        return answer(0, {{"daemon", "vasteld"}, {"platform", "macos"}, {"version", kDaemonVersion}});
    }

    std::optional<fs::path> root;
    if (args.root) {
        std::error_code ec;
        // canonical() needs an existing folder, so a mistyped root is refused here instead of
        // being created later. It also gives an absolute path with symbolic links resolved.
        fs::path canonical = fs::canonical(*args.root, ec);
        if (ec) return usage_error("--root " + *args.root + ": " + os_error_text(ec.value()));
        root = std::move(canonical);
    }

    const std::string& id = *args.id;
    // Must come before the receipt is read, since the id is part of that path.
    if (!layout::id_valid(id)) return usage_error("INSTALL_ID_INVALID: " + id);

    auto receipt = read_receipt_doc(root, id);
    // Only `run` waits, and not when "--uid" was given. A receipt that exists but is not JSON
    // counts as missing too.
    if (cmd == CliCommand::Run && !args.uid && !receipt) {
        note_receipt_wait(root, id);
        // Naps before each read, as the receipt was looked for just above. If the tries run out,
        // the start goes on without a receipt and the user comes from the other sources.
        for (int i = 0; i < kReceiptTries && !receipt; ++i) {
            std::this_thread::sleep_for(kReceiptNap);
            receipt = read_receipt_doc(root, id);
        }
    }

    UserSources sources;
    if (auto user = env("USER"); user && text::valid_utf8(*user)) sources.env_user = std::move(user);
    sources.env_home = env("HOME");
    sources.euid = static_cast<std::uint32_t>(::geteuid());
    sources.root = root;
    const SysUser user = resolve_user(args, receipt, sources);
    // Judges the resolved user, not the process. Started as root with no receipt, no "--uid" and a
    // home folder that cannot be examined, the uid falls back to the effective one, 0, and `run`
    // stops here.
    if (cmd == CliCommand::Run && user.uid == 0) return usage_error(kRootRefusal);

    // A plan is an install on a dry-run Sys, so both take the same path below and differ in the op
    // they report.
    const bool dry_run = args.dry_run || cmd == CliCommand::Plan;
    auto sys = Sys::create(root, dry_run, user);
    if (!sys) return usage_error(sys.error().display());
    auto lay = Layout::create(id, user.home);
    if (!lay) return usage_error(lay.error().display());

    // Effective uid 0, a fixture root or a dry run is enough. Only `patrol` and `run` consult this
    // here.
    const bool may_change = ::geteuid() == 0 || root || dry_run;
    InstallOptions install_options;
    if (args.payload) install_options.payload = fs::path(*args.payload);
    install_options.api_base = args.api_base;
    if (args.allow_local_ports) install_options.allow_local_ports = allow_local_ports::parse_list(*args.allow_local_ports).ports();
    install_options.port = args.port;
    install_options.retire_v5 = args.retire_v5;
    // time() returns -1 on failure, which would turn into 18446744073709551615 when made unsigned;
    // the floor makes it 0.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(std::time(nullptr), 0));

    switch (cmd) {
        case CliCommand::Plan:
        case CliCommand::Install: {
            auto done = install::install(*sys, *lay, install_options, now);
            // Runs only after a success and before the result is moved into the report. Its own
            // failures do not change the exit code.
            if (done) record_user(*sys, *lay);
            return reported(cmd == CliCommand::Plan ? "plan" : "install", *sys, id, std::move(done));
        }
        case CliCommand::Status:
        case CliCommand::Verify: {
            const StatusReport report = status::report(*sys, *lay, cmd == CliCommand::Verify, clock::SystemClock().now());
            return {report.status == "FAIL" ? 1 : 0, report.to_text()};
        }
        case CliCommand::Uninstall:
            return reported("uninstall", *sys, id,
                            install::uninstall_with(*sys, *lay, false, daemon::resolve_sing_box(*sys)));
        case CliCommand::Retire: {
            // Neither flag, or both: retire both kinds.
            const bool both = args.v5 == args.others;
            return reported("retire", *sys, id, install::retire(*sys, *lay, both || args.v5, both || args.others));
        }
        case CliCommand::Patrol:
            if (!may_change) return root_required();
            return patrol_once(*sys, *lay);
        case CliCommand::Run: {
            if (!may_change) return root_required();
            // Tested before the dry-run answer, so "run --once --dry-run" makes a pass, while "run
            // --dry-run" only reports a plan.
            if (args.once) return patrol_once(*sys, *lay);
            if (dry_run) {
                return answer(0, {{"detail", "the daemon loop is not started in dry-run"}, {"op", "run"}, {"status", "PLAN"}});
            }
            DaemonOptions options = DaemonOptions::production(root.has_value());
            // The variable is read only with a fixture root. A list that keys_from_list refuses
            // leaves the keys from production() in place.
            if (root) {
                if (auto value = env("VASTEL_RELEASE_PUBKEYS"); value && text::valid_utf8(*value)) {
                    if (auto keys = release::keys_from_list(*value)) options.release_keys = std::move(*keys);
                }
            }
            // A local of this block, so its descriptor stays open until run_forever has returned.
            auto held = hold_daemon_lock(*sys, *lay);
            if (!held) {
                auto refused = run_failed(held.error());
                // Another daemon serves this install: refused before it ran.
                if (held.error().err == EWOULDBLOCK) refused.first = 2;
                return refused;
            }
            // Sys and Layout are handed over here, so nothing after this call may use them.
            return daemon::run_forever(std::move(*sys), std::move(*lay), std::move(options));
        }
        // Both were answered near the top; they are listed so the switch names each command.
        case CliCommand::Version:
        case CliCommand::Help: break;
    }
    return usage_error("missing command");
}

}  // namespace vorlo::cli
