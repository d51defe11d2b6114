#pragma once
// Leaving exactly the official native Claude Code in place: the npm and
// Homebrew copies uninstalled, the official install script fetched (only from
// an "https://" address, or plain HTTP to this machine) and run, and the two
// runners with a deadline that these share.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/clean_context.hpp"
#include "backend/process.hpp"
#include "base/result.hpp"

namespace vorlo::thorough {

inline constexpr std::string_view kOfficialClaude = ".local/bin/claude";
inline constexpr std::string_view kInstallScript = "install.sh";
inline constexpr std::string_view kInstallerPath = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr unsigned kCheckDeadline = 60;
inline constexpr unsigned kUninstallDeadline = 180;
inline constexpr unsigned kInstallerDeadline = 600;
inline constexpr unsigned kVersionDeadline = 20;
inline constexpr unsigned kDownloadDeadline = 60;

struct CommandOutcome {
    bool success = false;  // exited with status 0
    std::string output;    // standard output, then standard error
};

// Runs `command` (its program, arguments and environment) in a process group
// of its own with no input, both outputs drained; past `deadline_s` the whole
// group is killed and the error is "timeout". A start failure: "start failed".
Result<CommandOutcome, std::string> wait_with_deadline(process::Command command, unsigned deadline_s);

// `/bin/zsh -lc command` with HOME = `home` and the upper-case proxy variables
// removed from the inherited environment.
Result<CommandOutcome, std::string> run_login_shell(std::string_view command, const std::filesystem::path& home,
                                                    unsigned deadline_s);

// npm's and Homebrew's copies of Claude Code; never fails the caller.
void uninstall_package_managers(const std::filesystem::path& home, std::vector<std::string>& uninstalled,
                                std::vector<std::string>& warnings);

// Whether the address may carry the install script: "https://", or
// "http://" to 127.0.0.1, localhost or [::1] exactly.
bool acceptable_installer_url(std::string_view url);

// Fetches (unless the context names a local script) and runs the install
// script, then asks the new executable its version ("?" when it names none).
Result<std::string, std::string> run_official_installer(const CleanContext& ctx);
// Its two halves: the script's path (downloaded into the data directory, or
// the local one), and running it and asking the version.
Result<std::filesystem::path, std::string> obtain_installer(const CleanContext& ctx);
Result<std::string, std::string> run_installer_script(const CleanContext& ctx, const std::filesystem::path& script);

// Whether a failure of obtain_installer is the network's: the download timed
// out, could not connect (resolve, connect, TLS), broke off in the body, or
// the channel's proxy answered but could not reach the host. A server that
// answered with an error, a page that is no script, a missing local script or
// a full disk are not.
bool network_failure(std::string_view failure);
// Of those, the one where the channel answered and could not reach the host.
bool channel_failure(std::string_view failure);

// A reinstall failure (of obtain_installer, run_installer_script or
// reinstall_official) in the user's words, in `lang`: a phrase that fits a
// sentence's reason, never the failure's own code.
std::string failure_words(std::string_view lang, std::string_view failure);

// The version word of `claude --version` output: the first word that begins
// with an ASCII digit, or "?".
std::string version_word(std::string_view output);

// The last three lines of the output, joined with " | ".
std::string last_lines(std::string_view output);

// The check-up's switch to the official build: stop, uninstall, remove,
// install, fence. The version, or why it failed.
Result<std::string, std::string> reinstall_official(RealBackend& backend, ProgressFn progress, FixFn fence);

}  // namespace vorlo::thorough
