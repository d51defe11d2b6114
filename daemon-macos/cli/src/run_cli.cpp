// One command line of the daemon program, from parsing to the printed line.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "daemon-macos/cli/cli.hpp"
#include "daemon-macos/core/daemon.hpp"
#include "ipc/install_id.hpp"
#include "ipc/record_io.hpp"

namespace vorlo::cli {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// How long `run` without "--uid" waits for an install to write its receipt.
constexpr int kReceiptTries = 120;
constexpr auto kReceiptNap = 500ms;

constexpr const char* kRootRefusal =
    "PROTECTED_USER_UNRESOLVED: the daemon refuses to run for uid 0; pass --uid or write the install receipt first";

std::pair<int, std::string> answer(int code, const nlohmann::json& out) { return {code, record_io::compact(out)}; }

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// The commands whose operations are built elsewhere and not wired in yet.
std::pair<int, std::string> not_yet(std::string_view op) {
    return answer(1, {{"detail", "the " + std::string(op) + " command is not available in this build"},
                      {"error_code", "NOT_IMPLEMENTED"},
                      {"op", op},
                      {"status", "FAIL"}});
}

std::pair<int, std::string> root_required() {
    return answer(1, {{"error_code", "RUN_AS_ROOT_REQUIRED"}, {"status", "FAIL"}});
}

}  // namespace

std::pair<int, std::string> run_cli(const std::vector<std::string>& argv) {
    auto parsed = parse(argv);
    if (!parsed) return usage_error(parsed.error());
    const Args& args = *parsed;
    const CliCommand cmd = *args.command;

    if (cmd == CliCommand::Version) {
        return answer(0, {{"daemon", "vasteld"}, {"platform", "macos"}, {"version", kDaemonVersion}});
    }

    std::optional<fs::path> root;
    if (args.root) {
        std::error_code ec;
        fs::path canonical = fs::canonical(*args.root, ec);
        if (ec) return usage_error("--root " + *args.root + ": " + os_error_text(ec.value()));
        root = std::move(canonical);
    }

    const std::string& id = *args.id;
    if (!layout::id_valid(id)) return usage_error("INSTALL_ID_INVALID: " + id);

    auto receipt = read_receipt_doc(root, id);
    if (cmd == CliCommand::Run && !args.uid && !receipt) {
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
    if (cmd == CliCommand::Run && user.uid == 0) return usage_error(kRootRefusal);

    const bool dry_run = args.dry_run || cmd == CliCommand::Plan;
    auto sys = Sys::create(root, dry_run, user);
    if (!sys) return usage_error(sys.error().display());
    auto lay = Layout::create(id, user.home);
    if (!lay) return usage_error(lay.error().display());

    const bool may_change = ::geteuid() == 0 || root || dry_run;
    switch (cmd) {
        case CliCommand::Plan: return not_yet("plan");
        case CliCommand::Install: return not_yet("install");
        case CliCommand::Status: return not_yet("status");
        case CliCommand::Verify: return not_yet("verify");
        case CliCommand::Uninstall: return not_yet("uninstall");
        case CliCommand::Retire: return not_yet("retire");
        case CliCommand::Patrol:
            if (!may_change) return root_required();
            return not_yet("patrol");
        case CliCommand::Run: {
            if (!may_change) return root_required();
            if (args.once) return not_yet("patrol");
            if (dry_run) {
                return answer(0, {{"detail", "the daemon loop is not started in dry-run"}, {"op", "run"}, {"status", "PLAN"}});
            }
            DaemonOptions options = DaemonOptions::production(root.has_value());
            if (root) {
                if (auto value = env("VASTEL_RELEASE_PUBKEYS"); value && text::valid_utf8(*value)) {
                    if (auto keys = release_keys_from(*value)) options.release_keys = std::move(*keys);
                }
            }
            return daemon::run_forever(std::move(*sys), std::move(*lay), std::move(options));
        }
        case CliCommand::Version: break;
    }
    return usage_error("missing command");
}

}  // namespace vorlo::cli
