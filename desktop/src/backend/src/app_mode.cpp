#include "backend/app_mode.hpp"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "backend/install.hpp"
#include "ipc/frames.hpp"
#include "os/files.hpp"
#include "os/process_exe.hpp"
#include "base/text.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {
constexpr const char* kDaemonPlist = "Library/LaunchDaemons/app.brenmoor.daemon.plist";
constexpr const char* kOsascript = "/usr/bin/osascript";
// The system domain's job: changing it takes root.
constexpr const char* kLaunchdRestart =
    "do shell script \"/bin/launchctl kickstart -k system/app.brenmoor.daemon || "
    "/bin/launchctl bootstrap system /Library/LaunchDaemons/app.brenmoor.daemon.plist\" "
    "with administrator privileges without altering line endings";
// The canned answers of the daemon run below a fake root (its fixture
// store), which the app reads for what the daemon's gateway also answers.
constexpr const char* kFixtureProcDir = ".vastel-fixture/proc";
}  // namespace

AppMode::AppMode(const InstallMode& mode) : root_("/") {
    if (std::holds_alternative<install_mode::DryRun>(mode)) {
        kind_ = Kind::DryRun;
    } else if (const auto* fake = std::get_if<install_mode::FakeRoot>(&mode)) {
        kind_ = Kind::FakeRoot;
        root_ = fake->root;
    }
}

std::string AppMode::text() const {
    switch (kind_) {
        case Kind::Admin: return "Admin";
        case Kind::DryRun: return "DryRun";
        case Kind::FakeRoot: break;
    }
    return "FakeRoot(" + nlohmann::json(root_.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ")";
}

process::Command AppMode::privileged_command(const InstallPlan& plan, bool uninstall) const {
    process::Command command;
    switch (kind_) {
        case Kind::Admin:
            command.program = kOsascript;
            command.args = {"-e", install::applescript(plan, uninstall)};
            break;
        case Kind::DryRun:
            std::cerr << "[brenmoor dry-run] would run: osascript -e " << install::applescript(plan, uninstall) << '\n'
                      << std::flush;
            command = install::direct_command(plan, uninstall, {"--dry-run"});
            break;
        case Kind::FakeRoot: command = install::direct_command(plan, uninstall, {"--root", root_.string()}); break;
    }
    return command;
}

bool AppMode::daemon_installed() const {
    if (kind_ == Kind::DryRun) return false;
    std::error_code ec;
    return fs::exists(root_ / kDaemonPlist, ec);
}

std::vector<std::string> AppMode::install_traces() const {
    // Where the daemon's install puts them, below the root.
    struct Place {
        const char* name;
        const char* path;
    };
    static constexpr Place kPlaces[] = {
        {"job", kDaemonPlist},
        {"state", "Library/Application Support/Brenmoor/main"},
        {"anchor", "etc/pf.anchors/com.brenmoor"},
        {"pf_conf", "etc/pf.conf"},
        {"tools", "usr/local/libexec/brenmoor/main"},
    };
    std::vector<std::string> out;
    if (kind_ == Kind::DryRun) return out;
    for (const auto& place : kPlaces) {
        const fs::path path = root_ / place.path;
        std::error_code ec;
        if (std::string_view(place.name) == "pf_conf") {
            // The block's first line, as the daemon writes it.
            const auto text = os::read_file(path, 4 << 20);
            if (!text) continue;
            const auto lines = text::lines(*text);
            if (std::find(lines.begin(), lines.end(), "# BEGIN com.brenmoor") != lines.end()) out.emplace_back(place.name);
        } else if (fs::exists(fs::symlink_status(path, ec)) || ec.value() == EACCES) {
            out.emplace_back(place.name);
        }
    }
    return out;
}

fs::path AppMode::socket_path() const {
    if (kind_ == Kind::FakeRoot) return root_ / "var/run/brenmoor/main.sock";
    return rpc::socket_path("main");
}

std::optional<fs::path> AppMode::daemon_child_root() const {
    if (kind_ == Kind::FakeRoot) return root_;
    return std::nullopt;
}

std::unique_ptr<DaemonKeeper> AppMode::daemon_keeper(const fs::path& socket, std::shared_ptr<DaemonClock> clock) const {
    if (kind_ != Kind::FakeRoot) return nullptr;
    return std::make_unique<DaemonKeeper>(
        KeeperSetup{root_, socket, [mode = *this] { return mode.daemon_installed(); }, std::move(clock)});
}

std::optional<process::Command> AppMode::launchd_restart() const {
    if (kind_ != Kind::Admin) return std::nullopt;
    process::Command command;
    command.program = kOsascript;
    command.args = {"-e", kLaunchdRestart};
    return command;
}

std::string AppMode::daemon_path(const fs::path& file) const {
    if (kind_ == Kind::FakeRoot) {
        const fs::path rel = file.lexically_normal().lexically_relative(root_.lexically_normal());
        if (!rel.empty() && *rel.begin() != ".." && rel != ".") return (fs::path("/") / rel).string();
    }
    return file.string();
}

bool AppMode::signs_in_through_wrapper() const { return kind_ == Kind::Admin; }

bool AppMode::skips_system_steps() const { return kind_ == Kind::DryRun; }

http::FileUrls AppMode::release_files() const {
    return kind_ == Kind::FakeRoot ? http::FileUrls::Taken : http::FileUrls::Refused;
}

fs::path AppMode::updates_dir(const fs::path& home, const fs::path& data_dir) const {
    if (kind_ == Kind::FakeRoot) return home / "Library/Application Support/app.brenmoor.desktop/updates";
    return data_dir / "updates";
}

bool AppMode::relaunches_after_update() const { return kind_ == Kind::Admin; }

std::optional<TrustedKeys> AppMode::test_release_keys(std::optional<std::string_view> variable) const {
    if (kind_ != Kind::FakeRoot || !variable || !text::valid_utf8(*variable)) return std::nullopt;
    return release::keys_from_list(*variable);
}

bool AppMode::payload_from_environment() const { return kind_ != Kind::Admin; }

Result<fs::path, Fail> AppMode::process_exe(std::uint32_t pid) const {
    if (kind_ != Kind::FakeRoot) return process::executable(pid);
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        return unexpected(fail_error_only("process_exe", ESRCH));
    return os::process_exe_in(root_ / kFixtureProcDir, static_cast<pid_t>(pid));
}

}  // namespace vorlo
