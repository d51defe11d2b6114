#pragma once
// Sys: the daemon's one gateway to files and commands. Real mode acts on the
// machine; dry-run mode records what it would change as step texts; fixture
// mode maps every path into a test root, logs commands instead of running
// them and records owners and groups in side files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.hpp"
#include "base/result.hpp"

namespace vorlo {

// Owner and group given to a created folder or a written file.
struct Owner {
    enum class Kind { RootWheel, RootGroup, User };
    Kind kind = Kind::RootWheel;
    std::uint32_t group = 0;  // RootGroup only

    static Owner root_wheel() { return {Kind::RootWheel, 0}; }
    static Owner root_group(std::uint32_t gid) { return {Kind::RootGroup, gid}; }
    static Owner user() { return {Kind::User, 0}; }

    // "root:wheel", "root:{gid}" or "{user}:staff".
    std::string text(std::string_view user_name) const;
    bool operator==(const Owner&) const = default;
};

struct RunOutcome {
    std::string stdout_text;  // decoded as UTF-8, invalid sequences replaced
    bool ok = false;          // started and exited normally with status 0
};

// Result of asking pf whether a rules text parses.
struct PfCheck {
    enum class Kind { Accepted, Rejected, Skipped };
    Kind kind = Kind::Skipped;
    std::string text;  // why pf refused (Rejected) or why no check ran (Skipped)

    static PfCheck accepted() { return {Kind::Accepted, {}}; }
    static PfCheck rejected(std::string why) { return {Kind::Rejected, std::move(why)}; }
    static PfCheck skipped(std::string why) { return {Kind::Skipped, std::move(why)}; }
    bool operator==(const PfCheck&) const = default;
};

// An operating-system error from a plain read.
struct IoError {
    int err = 0;  // errno
    std::string text() const;  // "{message} (os error {n})"
    bool not_found() const;
};

// The protected user.
struct SysUser {
    std::string name;
    std::string home;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Keys of the fixture store that other parts of the daemon read or write.
namespace fixture_key {
inline constexpr const char* kCommandsLog = "commands.log";
inline constexpr const char* kOwners = "owners.tsv";
inline constexpr const char* kPfctlCheckConf = "pfctl-check.conf";
inline constexpr const char* kPfctlCheckLog = "pfctl-check.log";
inline constexpr const char* kGroupCreateFail = "group-create-fail";
inline constexpr const char* kPfEnabled = "pf-enabled";
inline constexpr const char* kPfApplyFail = "pf-apply-fail";
inline constexpr const char* kPfConfSyntaxFail = "pf-conf-syntax-fail";
inline constexpr const char* kPfMainMissingAnchor = "pf-main-missing-anchor";
inline constexpr const char* kPs = "ps.txt";
inline constexpr const char* kPsStubborn = "ps-stubborn.txt";
inline constexpr const char* kKillsLog = "kills.log";
std::string group(std::string_view name);          // "groups/{name}"
std::string pf_loaded(std::string_view anchor);    // "pf-loaded/{anchor}"
std::string launchd(std::string_view label);       // "launchd/{label}"
std::string port_taken(std::uint16_t port);        // "port-taken-{port}"
}  // namespace fixture_key

// What marks an executable as carrying the maker's signature in fixture mode.
inline constexpr std::string_view kFixtureSignedMarker = "FIXTURE_ANTHROPIC_SIGNED";

// The process table as one text: `ps` lines, or in fixture mode the store's
// "ps.txt", whose elapsed times are plain seconds.
struct ProcessTable {
    std::string text;
    bool elapsed_in_seconds = false;
};

// Suffix of the file beside a fixture-mode file that holds its recorded group.
inline constexpr const char* kFixtureGidSuffix = ".vastel-fixture-gid";
// Folder of the fixture store inside the fixture root.
inline constexpr const char* kFixtureStoreDir = ".vastel-fixture";

class Sys {
public:
    // A given root is canonicalised; "FIXTURE_ROOT_INVALID" when it cannot be.
    static Result<Sys, Fail> create(std::optional<std::filesystem::path> root, bool dry_run,
                                    SysUser user);

    const std::string& user() const { return user_.name; }
    const std::string& home() const { return user_.home; }
    std::uint32_t uid() const { return user_.uid; }
    std::uint32_t gid() const { return user_.gid; }
    const std::optional<std::filesystem::path>& root() const { return root_; }
    bool dry_run() const { return dry_run_; }
    bool fixture() const { return root_.has_value(); }
    // False when changes are only recorded as a plan: there is then nothing
    // on disk for a caller to read back and check.
    bool applies_changes() const { return !dry_run_; }

    // The path on disk for a real system path (mapped into the root in
    // fixture mode; nothing is resolved).
    std::filesystem::path fs(const std::filesystem::path& path) const;

    // A tool that changes something: recorded in dry-run mode, logged in
    // fixture mode, otherwise run with a cleared environment.
    RunOutcome run(const std::vector<std::string>& argv) const;
    // A read-only tool, run in every mode; nothing when it fails.
    std::optional<std::string> query(const std::vector<std::string>& argv) const;
    // Like run, with the bytes fed to the program's standard input.
    RunOutcome run_input(const std::vector<std::string>& argv, std::string_view input) const;

    void step(std::string text) const;
    std::vector<std::string> steps() const { return steps_; }
    std::vector<std::string> take_steps() const;

    std::string owner_text(const Owner& owner) const { return owner.text(user_.name); }

    // ---- reading (dry-run mode reads the disk too) ----
    Result<std::string, IoError> read(const std::filesystem::path& path) const;
    // Text that is not valid UTF-8 is an error too (EILSEQ).
    Result<std::string, IoError> read_string(const std::filesystem::path& path) const;
    bool exists(const std::filesystem::path& path) const;
    bool is_dir(const std::filesystem::path& path) const;
    bool is_regular_file(const std::filesystem::path& path) const;
    std::optional<std::uint32_t> mode(const std::filesystem::path& path) const;
    bool is_symlink(const std::filesystem::path& path) const;
    // A link's target as stored; nothing when the path is not a readable link.
    std::optional<std::filesystem::path> read_link(const std::filesystem::path& path) const;
    std::vector<std::filesystem::path> list_dir(const std::filesystem::path& path) const;

    // ---- changing ----
    Result<void, Fail> ensure_dir(const std::filesystem::path& path, std::uint32_t mode,
                                  Owner owner) const;
    Result<void, Fail> ensure_shared_dir(const std::filesystem::path& path) const;
    void remove_dir_if_empty(const std::filesystem::path& path) const;
    Result<void, Fail> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                    std::uint32_t mode, Owner owner) const;
    Result<void, Fail> install_file(const std::filesystem::path& source,
                                    const std::filesystem::path& target, std::uint32_t mode,
                                    Owner owner) const;
    Result<void, Fail> set_mode(const std::filesystem::path& path, std::uint32_t mode) const;
    // Puts an executable into the group with the setgid bit; the old gid.
    Result<std::uint32_t, Fail> mark_file(const std::filesystem::path& path, std::uint32_t gid,
                                          const std::vector<std::uint32_t>& allowed_uids) const;
    // Takes a mark off: group given back, setgid bit cleared. False when the
    // file was passed over (real mode: not a regular file reached without
    // links, owned by an allowed uid and still in `gid`).
    Result<bool, Fail> unmark_file(const std::filesystem::path& path, std::uint32_t gid,
                                   std::uint32_t restore_gid,
                                   const std::vector<std::uint32_t>& allowed_uids) const;
    // Mode 0755 on a symbolic link itself; the step "chmod -h 755 {path}" in
    // dry-run mode. False when the path is no link or its mode cannot be set
    // (always outside macOS, where links have no mode of their own).
    bool chmod_link_755(const std::filesystem::path& path) const;
    Result<std::string, Fail> read_user_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes) const;
    Result<void, Fail> chmod_user_file(const std::filesystem::path& path,
                                       std::uint32_t mode) const;
    Result<void, Fail> remove_file(const std::filesystem::path& path) const;
    Result<void, Fail> remove_tree(const std::filesystem::path& path) const;
    PfCheck pf_syntax_check(std::string_view rules) const;

    // ---- code signatures and processes ----
    // Whether an executable carries a valid code signature of the Apple team:
    // codesign's first "TeamIdentifier=" line and its strict verification;
    // in fixture mode, whether the file holds kFixtureSignedMarker.
    bool signed_by_team(const std::filesystem::path& path, std::string_view team) const;
    // `/bin/ps -axo pid=,uid=,gid=,etime=,comm=` (empty when it fails).
    ProcessTable process_table() const;
    // One process's command line from `/bin/ps -o args= -p {pid}`; never
    // asked in fixture mode.
    std::optional<std::string> process_args(std::uint32_t pid) const;

    // ---- groups (fixture mode keeps them in side files) ----
    std::optional<std::uint32_t> disk_gid(const std::filesystem::path& path) const;
    std::optional<std::uint32_t> file_group(const std::filesystem::path& path) const;
    Result<void, Fail> set_group(const std::filesystem::path& path, std::uint32_t gid) const;

    // ---- pf (sys_pf.cpp): pfctl on the machine, its command lines as steps
    // in a plan, the fixture store's answers in fixture mode ----
    // Loads an anchor file into its anchor and enables pf when it is off
    // ("PF_RULES_NOT_ACTIVE").
    Result<void, Fail> pf_load_anchor(std::string_view anchor, const std::filesystem::path& file) const;
    // Removes every rule from an anchor; never fails.
    void pf_flush_anchor(std::string_view anchor) const;
    // The rules pf lists for an anchor; nothing when they cannot be read.
    std::optional<std::string> pf_anchor_rules(std::string_view anchor) const;
    bool pf_is_enabled() const;
    // Whether pf's main ruleset names the anchor.
    bool pf_main_references(std::string_view anchor) const;
    // Vets a new main configuration before it replaces the current one:
    // pf's parse check ("PF_CONF_SYNTAX_INVALID") and, on the machine itself,
    // a copy of the configuration as first found, written once and kept.
    Result<void, Fail> pf_conf_vet(const std::filesystem::path& conf, std::string_view current,
                                   std::string_view next, const std::filesystem::path& first_copy) const;
    // Makes pf read its main configuration again; false when pfctl refused.
    bool pf_conf_reload(const std::filesystem::path& conf) const;

    // ---- wrap tools and the launchd job (sys_install.cpp) ----
    // Whether what this Sys writes can be read back afterwards: false in a
    // plan, where changes are only recorded.
    bool changes_persist() const;
    // Takes the download quarantine off an installed program, so that macOS
    // starts it without asking: xattr on the machine (a failure is ignored),
    // its command line as a step in a plan; fixture mode has no quarantine.
    void clear_quarantine(const std::filesystem::path& path) const;
    // Whether a file belongs to root and, when a group is given, to that
    // group: the file itself (a final link not followed) on the machine; in
    // fixture mode the owner ledger, which must read "root:{group}", or
    // "root:wheel" when no group is given.
    bool owned_by_root(const std::filesystem::path& path, std::optional<std::uint32_t> group) const;
    // Whether the launchd system job is loaded: `launchctl print
    // system/{label}` on the machine (a plan records it and counts it as
    // loaded); in fixture mode the store's "launchd/{label}" while the job's
    // property list exists.
    bool launchd_job_loaded(std::string_view label, const std::filesystem::path& plist) const;
    // Notes that the job was loaded or unloaded where launchd cannot tell:
    // the store's "launchd/{label}" in fixture mode; nothing elsewhere.
    void note_launchd_job(std::string_view label, bool loaded) const;

    // ---- fixture store ----
    std::optional<std::string> fixture_get(std::string_view key) const;
    bool fixture_has(std::string_view key) const;
    void fixture_set(std::string_view key, std::string_view value) const;
    void fixture_clear(std::string_view key) const;
    Result<void, Fail> append_fixture(std::string_view name, std::string_view line) const;
    // The disk path of a store file; nothing without a root.
    std::optional<std::filesystem::path> fixture_path(std::string_view key) const;
    // The owner text last recorded for a real path.
    std::optional<std::string> ledger_owner(const std::filesystem::path& path) const;
    // Real mode: chown (or lchown); fixture mode: a line in the owner ledger.
    Result<void, Fail> apply_owner(const std::filesystem::path& disk,
                                   const std::filesystem::path& real, Owner owner,
                                   bool follow) const;

private:
    Sys() = default;

    Result<void, Fail> apply_owner_fd(int fd, const std::filesystem::path& real,
                                      Owner owner) const;
    Result<void, Fail> make_missing(const std::filesystem::path& path, bool is_target) const;
    std::optional<std::filesystem::path> below_home(const std::filesystem::path& real) const;
    Result<void, Fail> ensure_user_dir(const std::filesystem::path& path, std::uint32_t mode,
                                       const std::filesystem::path& rel) const;
    Result<int, Fail> open_user_parent(const std::filesystem::path& base, const std::filesystem::path& path,
                                       const std::filesystem::path& rel, const char* missing_code) const;
    Result<int, Fail> open_guarded(const std::filesystem::path& path, int flags, const char* code) const;

    SysUser user_;
    std::optional<std::filesystem::path> root_;
    bool dry_run_ = false;
    mutable std::vector<std::string> steps_;
    mutable std::uint64_t tmp_counter_ = 0;
};

namespace sys {

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// "{:04o}".
std::string mode_text(std::uint32_t mode);
// Whether the first line of codesign's details that begins with
// "TeamIdentifier=" (lines split at "\n", a "\r" before it dropped) names
// exactly that team; false without such a line.
bool team_identifier_is(std::string_view codesign_details, std::string_view team);

}  // namespace sys

}  // namespace vorlo
