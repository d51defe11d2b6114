#pragma once
// Running one command line of the daemon program: who the protected user is,
// whether the run works inside a fixture root, and the command itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/release.hpp"
#include "daemon-macos/cli/args.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::cli {

// The exit code (0 done, 1 failed, 2 refused) and the one line to print.
std::pair<int, std::string> run_cli(const std::vector<std::string>& argv);

// What the protected user is taken from after the options and the receipt.
struct UserSources {
    std::optional<std::string> env_user;  // USER, when it is valid UTF-8
    std::optional<std::string> env_home;  // HOME, any bytes
    std::uint32_t euid = 0;
    std::optional<std::filesystem::path> root;  // canonical fixture root
};

// Each field from the first source that gives it: the option, the receipt
// document ("user", "home" strings; "uid", "gid_user" non-negative integers),
// the environment and the home folder's owner and group, then the
// fallbacks "unknown", "/var/empty", the effective uid and group 20.
SysUser resolve_user(const Args& args, const std::optional<nlohmann::json>& receipt, const UserSources& sources);

// Where the receipt document is read: the install's receipt, inside the
// fixture root when there is one.
std::filesystem::path receipt_doc_path(const std::optional<std::filesystem::path>& root, std::string_view id);

// The receipt document of an install, read plainly (the gateway does not
// exist yet): nothing when unreadable or not JSON.
std::optional<nlohmann::json> read_receipt_doc(const std::optional<std::filesystem::path>& root, std::string_view id);

// After an install: the protected user's four keys added to the receipt it
// wrote, written back pretty with sorted keys (0600, root:wheel); nothing
// after a plan, which wrote no receipt. Silent on every failure.
void record_user(Sys& sys, const Layout& layout);

}  // namespace vorlo::cli
