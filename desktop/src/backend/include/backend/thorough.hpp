#pragma once
// The thorough clean: Claude's own data packed into an encrypted archive on
// the Desktop and read back, redirecting environment lines commented out,
// Claude's data and package-manager copies removed, the official build
// installed, and the daemon asked to fence Claude again.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/clean_context.hpp"
#include "base/fail.hpp"
#include "base/result.hpp"
#include "ipc/errors.hpp"

namespace vorlo::thorough {

// HOME-relative, in packing order; the start-up files last.
inline constexpr std::array<std::string_view, 11> kBackupSet = {
    ".claude", ".claude.json", "Library/Application Support/Claude",
    "Library/Preferences/com.anthropic.claudefordesktop.plist", ".zshrc", ".zprofile", ".zshenv", ".bashrc",
    ".bash_profile", ".profile", ".config/fish/config.fish"};
inline constexpr std::size_t kFirstStartupFile = 4;
inline constexpr std::array<std::string_view, 6> kEnvNames = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                                                              "ANTHROPIC_API_KEY",  "CLAUDE_CONFIG_DIR",
                                                              "ANTHROPIC_MODEL",    "ANTHROPIC_SMALL_FAST_MODEL"};
inline constexpr std::array<std::string_view, 6> kRemovalList = {
    ".local/bin/claude", ".local/share/claude", ".claude", ".claude.json", "Library/Application Support/Claude",
    "Library/Preferences/com.anthropic.claudefordesktop.plist"};
// Besides any name holding "cache"; compared after ASCII lower-casing.
inline constexpr std::array<std::string_view, 10> kSkippedDirs = {
    "logs", "local", "debug", "statsig", "crashpad", "gpucache", "dawncache", "blob_storage", "service worker",
    "shell-snapshots"};
inline constexpr std::string_view kLastThorough = "last-thorough.json";
inline constexpr std::string_view kCommentMark = "# brenmoor: ";

struct ThoroughReport {
    std::optional<std::string> backup_path;
    std::uint64_t backup_files = 0;
    std::uint64_t backup_bytes = 0;
    std::vector<std::string> closed;
    std::vector<std::string> commented;
    std::vector<std::string> removed;
    std::vector<std::string> uninstalled;
    bool keychain_deleted = false;
    std::optional<std::string> installed_version;
    std::optional<std::string> install_error;
    bool remarked = false;
    std::vector<std::string> warnings;

    nlohmann::json to_json() const;
};

// Why a run stopped before it deleted anything: its text, the answer's code,
// and the archive when one was written and stays.
struct ThoroughFailure {
    std::string text;
    ErrorCode code = ErrorCode::BackupVerifyFailed;
    std::optional<std::string> backup_path;
};

// The whole run. The Desktop is opened once, first (a link there followed
// then only), and the archive is created, written, read back and named
// through that handle. Nothing is edited or removed before the archive has
// verified, last-thorough.json names it and the install script is at hand.
Result<ThoroughReport, ThoroughFailure> run(const CleanContext& ctx);

// What the end of a run tells the user, in `lang`, in words of its own (never
// a failure's text): for a run that stopped after its archive was written,
// what became of Claude's files and where the archive is (none before that:
// the failure's code says it); for a finished run, what was installed.
std::optional<std::string> failure_summary(std::string_view lang, const ThoroughFailure& failure);
std::string report_summary(std::string_view lang, const ThoroughReport& report);

// The `projects` keys of ~/.claude.json, sorted, that are absolute paths of
// existing folders.
std::vector<std::filesystem::path> project_paths(const nlohmann::json& projects);

// Appends home/rel and what lies below it (links not followed, cache-like
// folders and special files left out). On failure the code names the step
// ("LSTAT", "LIST", "READLINK", or os::read_file's code) and the text is the
// system's message alone.
Result<void, Fail> collect_entries(const std::filesystem::path& home, const std::string& rel,
                                          std::vector<VlbakRecord>& entries);

// Whether a folder of this name is never packed.
bool skip_dir(const std::filesystem::path& path);

// "Vorlo-备份-YYYYMMDD-HHMM.vlbak" in local time.
std::string archive_name();

// Removes home/rel (a folder with all it holds), every folder from the home
// down opened without following a link, so none swapped in leads outside:
// its full path to `removed`, or "remove {}: {}" to `warnings`. A missing
// path is a no-op.
void remove_path(const std::filesystem::path& home, std::string_view rel, std::vector<std::string>& removed,
                 std::vector<std::string>& warnings);

// The text with every line that sets one of the environment names commented
// out, and the numbers (from 1) of those lines.
struct Commented {
    std::string text;
    std::vector<std::size_t> lines;
};
Commented comment_out_text(std::string_view text);

// Comments out the start-up file `name` (HOME-relative) in place through its
// real path, keeping its mode: "{name}:{line}" to `commented`, a file that
// cannot be read to `warnings`. A rewrite that fails (a full disk) is the
// error "{name}: {system text}", the file as it was and no temporary file
// left.
Result<void, std::string> comment_out_file(const std::filesystem::path& home, std::string_view name, std::vector<std::string>& commented,
                      std::vector<std::string>& warnings);

}  // namespace vorlo::thorough
