#pragma once
// Sys: the daemon's one gateway to files and commands. On the machine it
// acts on this Mac; in a fixture root it maps every path into the root, logs
// commands instead of running them and records owners and groups in side
// files; a plan, laid over either, records what it would change as step
// texts and reads what is there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "os/fd.hpp"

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

// What came of giving a pf enable reference back.
struct PfRelease {
    enum class Kind {
        Released,
        Refused,  // pf holds no such token (pf was turned off or restarted since)
        NotRun,   // pfctl could not be run: the reference is still held
    };
    Kind kind = Kind::NotRun;
    explicit operator bool() const { return kind == Kind::Released; }
};

// The protected user.
struct SysUser {
    std::string name;
    std::string home;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// The process table as one text: what `ps` prints, or in fixture mode the
// store's "ps.txt", which holds what Apple's ps prints (argv[0] for comm:
// "claude", "-zsh", "node"; elapsed times as [[dd-]hh:]mm:ss).
struct ProcessTable {
    std::string text;
};

// A file opened once and checked through its handle; reads of the handle
// see that file whatever later takes its name.
struct OpenedFile {
    os::Fd fd;
    std::uint64_t size = 0;
};

class SysSide;

// The gateway. Its mode (real, plan or fixture) is fixed when it is built and
// is nobody else's business: every operation below is handed to the side the
// gateway was built with (sys/src: the machine's, a fixture root's, and a
// plan laid over either, which records each change as a step text), so a
// caller holds a `Sys&` and never asks. An operation whose behaviour differs
// by mode is added here and written once per side inside sys/src. Methods that
// change the system (or record a planned change) are not const.
class Sys {
public:
    // A given root is canonicalised; "FIXTURE_ROOT_INVALID" when it cannot be.
    static Result<Sys, Fail> create(std::optional<std::filesystem::path> root, bool dry_run,
                                    SysUser user);
    Sys(Sys&&) noexcept;
    Sys& operator=(Sys&&) noexcept;
    ~Sys();

    const std::string& user() const { return user_.name; }
    const std::string& home() const { return user_.home; }
    std::uint32_t uid() const { return user_.uid; }
    std::uint32_t gid() const { return user_.gid; }

    // Read-only, for the daemon's own log line about how it runs ("real",
    // "plan", "fixture {root}" or "plan in fixture {root}"); never a reason
    // to behave differently.
    std::string mode_text() const;
    // Whether the gateway works below a fixture root; like mode_text, for
    // reports only.
    bool in_fixture() const;

    // The path on disk for a real system path (mapped into the root in
    // fixture mode; nothing is resolved).
    std::filesystem::path fs(const std::filesystem::path& path) const;

    // A tool that changes something: recorded in a plan, logged in fixture
    // mode, otherwise run with a cleared environment.
    RunOutcome run(const std::vector<std::string>& argv);
    // A read-only tool, run in every mode; nothing when it fails.
    std::optional<std::string> query(const std::vector<std::string>& argv) const;
    // Like run, with the bytes fed to the program's standard input.
    RunOutcome run_input(const std::vector<std::string>& argv, std::string_view input);

    void step(std::string text);
    std::vector<std::string> steps() const { return steps_; }
    std::vector<std::string> take_steps();
    // The tools that could not be started since the last call, on the
    // machine only ("{program}: {error text}", oldest first). Such a tool
    // did nothing, whatever its caller makes of its answer: an operation
    // that ignores a tool's exit status still learns that the step failed.
    std::vector<std::string> take_unstarted_tools();

    std::string owner_text(const Owner& owner) const { return owner.text(user_.name); }

    // ---- reading (a plan reads the disk too) ----
    // Reads take regular files only: opened without blocking and checked
    // with fstat (a FIFO or device fails at once with EINVAL, a folder with
    // EISDIR), at most kReadCap bytes (more: EFBIG). Below the home and
    // "/Applications" no link is followed, on the way or at the end (ELOOP).
    // A failure is "READ_FAILED" with the system error text alone and its
    // errno.
    static constexpr std::uint64_t kReadCap = 64ull << 20;
    Result<std::string, Fail> read(const std::filesystem::path& path) const;
    // Text that is not valid UTF-8 is an error too (EILSEQ).
    Result<std::string, Fail> read_string(const std::filesystem::path& path) const;
    // What a write just left at a path, read like `read`, for checking what
    // was written; nothing in a plan, which writes nothing.
    std::optional<Result<std::string, Fail>> read_back(const std::filesystem::path& path) const;
    bool exists(const std::filesystem::path& path) const;
    bool is_dir(const std::filesystem::path& path) const;
    bool is_regular_file(const std::filesystem::path& path) const;
    // The permission bits, of a link itself when the path is one (fixture
    // mode: the link's side file when there is one).
    std::optional<std::uint32_t> mode(const std::filesystem::path& path) const;
    bool is_symlink(const std::filesystem::path& path) const;
    // A link's target as stored; nothing when the path is not a readable link.
    std::optional<std::filesystem::path> read_link(const std::filesystem::path& path) const;
    // Sorted by byte order; fixture mode leaves out its own side files.
    std::vector<std::filesystem::path> list_dir(const std::filesystem::path& path) const;

    // ---- changing ----
    // Below the protected user's home (and "/Applications") every operation
    // here reaches its path through folder handles opened without following
    // links from that trusted folder, and acts on the final handle; a link at
    // any folder on the way, or at the target where the target itself is
    // changed, fails with "PATH_UNSAFE_SYMLINK". Other paths are used as given.
    Result<void, Fail> ensure_dir(const std::filesystem::path& path, std::uint32_t mode, Owner owner);
    Result<void, Fail> ensure_shared_dir(const std::filesystem::path& path);
    void remove_dir_if_empty(const std::filesystem::path& path);
    Result<void, Fail> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                    std::uint32_t mode, Owner owner);
    Result<void, Fail> install_file(const std::filesystem::path& source,
                                    const std::filesystem::path& target, std::uint32_t mode,
                                    Owner owner);
    Result<void, Fail> set_mode(const std::filesystem::path& path, std::uint32_t mode);
    // Puts an executable into the group with the setgid bit; the old gid.
    Result<std::uint32_t, Fail> mark_file(const std::filesystem::path& path, std::uint32_t gid,
                                          const std::vector<std::uint32_t>& allowed_uids);
    // Takes a mark off: group given back, setgid bit cleared. False when the
    // file was passed over (real mode: not a regular file reached without
    // links, owned by an allowed uid and still in `gid`).
    Result<bool, Fail> unmark_file(const std::filesystem::path& path, std::uint32_t gid,
                                   std::uint32_t restore_gid,
                                   const std::vector<std::uint32_t>& allowed_uids);
    // Mode 0755 on a symbolic link itself; the step "chmod -h 755 {path}" in
    // a plan. False when the path is no link or its mode cannot be set
    // (always on a machine other than macOS, where links have no mode of
    // their own). Fixture mode keeps a link's mode in a side file beside it,
    // which `mode` reads back.
    bool chmod_link_755(const std::filesystem::path& path);
    Result<std::string, Fail> read_user_file(const std::filesystem::path& path,
                                             std::uint64_t max_bytes) const;
    Result<void, Fail> chmod_user_file(const std::filesystem::path& path, std::uint32_t mode);
    // A file the protected user hands root, opened for reading without
    // following a final link and without blocking (a FIFO cannot hold the
    // caller), then checked on the handle: a regular file
    // ("USER_FILE_NOT_REGULAR") owned by the user, any owner in fixture mode
    // ("USER_FILE_OWNER_UNEXPECTED"); "USER_FILE_UNREADABLE" otherwise.
    Result<OpenedFile, Fail> open_user_file(const std::filesystem::path& path) const;
    // A link as the target is removed itself, never followed.
    Result<void, Fail> remove_file(const std::filesystem::path& path);
    Result<void, Fail> remove_tree(const std::filesystem::path& path);
    PfCheck pf_syntax_check(std::string_view rules);

    // ---- code signatures and processes ----
    // Whether an executable carries a valid code signature of the Apple team:
    // codesign's first "TeamIdentifier=" line and its strict verification;
    // in fixture mode, whether the file holds the fixture's signature marker.
    bool signed_by_team(const std::filesystem::path& path, std::string_view team) const;
    // The codesign program signed_by_team runs (a setting, like the curl of
    // the network layer, so a test can put a stand-in in its place).
    void set_codesign_program(std::filesystem::path program) { codesign_ = std::move(program); }
    // `/bin/ps -axo pid=,uid=,gid=,etime=,comm=` (empty when it fails).
    ProcessTable process_table() const;
    // One process's command line from `/bin/ps -o args= -p {pid}`; in
    // fixture mode the store's "proc/{pid}/args", what that ps prints.
    std::optional<std::string> process_args(std::uint32_t pid) const;
    // The file a process executes, from the kernel (os::process_exe), in
    // every mode; ESRCH when the process is gone. Fixture mode answers from
    // the store's "proc" folder, shaped as Linux's /proc ("proc/{pid}/exe" a
    // link to the executable; no entry: the process is gone).
    Result<std::filesystem::path, Fail> process_exe(std::uint32_t pid) const;
    // Asks a process to end (SIGTERM) or, with `force`, kills it (SIGKILL);
    // true when the signal was delivered or recorded. A plan records the step
    // "kill -{TERM|KILL} {pid}" and sends nothing; fixture mode logs
    // "{TERM|KILL} {pid}" in its store's "kills.log" and takes the pid's row
    // out of "ps.txt" (false when there is none), except that a pid named in
    // "ps-stubborn.txt" ignores TERM.
    bool signal_process(std::uint32_t pid, bool force);
    // Whether the process still runs: signal 0 reaches it on the machine;
    // in a plan or fixture mode, a row of the process table starts with it.
    bool process_alive(std::uint32_t pid) const;

    // ---- groups of files (fixture mode keeps them in side files) ----
    std::optional<std::uint32_t> disk_gid(const std::filesystem::path& path) const;
    std::optional<std::uint32_t> file_group(const std::filesystem::path& path) const;
    Result<void, Fail> set_group(const std::filesystem::path& path, std::uint32_t gid);

    // ---- directory-service groups ----
    // The gid of a group name; nothing when there is none or it cannot be read.
    std::optional<std::uint32_t> group_gid(std::string_view name) const;
    // Creates the install group `name` of install `id` and gives its gid,
    // recording "isolation group {name} ({gid}) created"; a plan records the
    // command instead and gives a placeholder gid ("GROUP_SETUP_FAILED").
    Result<std::uint32_t, Fail> create_group(std::string_view id, std::string_view name);
    // Deletes a group when it exists (a plan records the command); never fails.
    void delete_group(std::string_view name);

    // ---- pf ----
    // Fixture mode stands in for pf: the rules it counts as loaded and lists
    // are held in pfctl's printed form (expanded lists, "port = N", service
    // names from the root's "/etc/services", else the machine's), and its
    // enable references in the store, so that callers meet what a Mac answers.
    //
    // Loads an anchor file into its anchor ("PF_RULES_NOT_ACTIVE"); enabling
    // pf is pf_take_reference's.
    Result<void, Fail> pf_load_anchor(std::string_view anchor, const std::filesystem::path& file);
    // Removes every rule from an anchor; never fails.
    void pf_flush_anchor(std::string_view anchor);
    // The rules pf lists for an anchor (`pfctl -a A -sr`); nothing when they
    // cannot be read.
    std::optional<std::string> pf_anchor_rules(std::string_view anchor);
    // A rules file as the same printer lists it, without loading anything
    // (`pfctl -a A -nvf FILE`); nothing when pf refuses the file.
    std::optional<std::string> pf_print_file(std::string_view anchor, const std::filesystem::path& file);
    bool pf_is_enabled();
    // Takes one pf enable reference (`pfctl -E`, which enables pf) and gives
    // its token, the number of pfctl's "Token : N" line; pf stays enabled
    // while any holder keeps a reference. A plan records the command and has
    // no token. "PF_RULES_NOT_ACTIVE" ("pfctl -E failed") when pfctl refused
    // or named no token.
    Result<std::optional<std::string>, Fail> pf_take_reference();
    // Gives a reference back (`pfctl -X TOKEN`); pf turns off when it was
    // the last. pf refuses a token it no longer holds; a plan records the
    // command and counts it as released.
    PfRelease pf_release_reference(std::string_view token);
    // The pfctl run on the machine (a setting, like the codesign program, so
    // that a test can put a stand-in in its place); "/sbin/pfctl" unless set.
    void set_pfctl_program(std::filesystem::path program) { pfctl_ = std::move(program); }
    // What fixture mode logged of its pf parse checks; nothing elsewhere.
    std::optional<std::string> pf_check_log() const;
    // Whether pf's main ruleset names the anchor.
    bool pf_main_references(std::string_view anchor);
    // Vets a new main configuration before it replaces the current one:
    // pf's parse check ("PF_CONF_SYNTAX_INVALID") and, on the machine itself,
    // a copy of the configuration as first found, written once and kept.
    Result<void, Fail> pf_conf_vet(const std::filesystem::path& conf, std::string_view current,
                                   std::string_view next, const std::filesystem::path& first_copy);
    // Makes pf read its main configuration again; false when pfctl refused.
    bool pf_conf_reload(const std::filesystem::path& conf);

    // ---- wrap tools and the launchd job ----
    // Runs `check` on what this Sys has just changed (files written, rules
    // loaded) and gives its answer, on the machine and in fixture mode; a
    // plan changed nothing that could be checked, so there the check is not
    // run and passes. read_back is the same for one file's bytes.
    Result<void, Fail> verify_changes(const std::function<Result<void, Fail>()>& check) const;
    // Runs a write that only keeps a later change safe should it be cut
    // short (a record made before the change it records), on the machine
    // and in fixture mode; a plan changes nothing that could be cut short,
    // so there it is not run and passes.
    Result<void, Fail> write_ahead(const std::function<Result<void, Fail>()>& write);
    // For reports that must say whether a run only planned its changes (the
    // "dry_run" field, status "PLAN"); like mode_text, never a reason to
    // behave differently.
    bool plans_only() const;
    // Takes the download quarantine off an installed program, so that macOS
    // starts it without asking: xattr on the machine (a failure is ignored),
    // its command line as a step in a plan; fixture mode has no quarantine.
    void clear_quarantine(const std::filesystem::path& path);
    // Whether a file belongs to root and, when a group is given, to that
    // group: the file itself (a final link not followed) on the machine; in
    // fixture mode the owner ledger, which must read "root:{group}", or
    // "root:wheel" when no group is given.
    bool owned_by_root(const std::filesystem::path& path, std::optional<std::uint32_t> group) const;
    // Whether the launchd system job is loaded: `launchctl print
    // system/{label}` on the machine (a plan records it and counts it as
    // loaded); in fixture mode the store's "launchd/{label}" while the job's
    // property list exists.
    bool launchd_job_loaded(std::string_view label, const std::filesystem::path& plist);
    // Notes that the job was loaded or unloaded where launchd cannot tell:
    // the store's "launchd/{label}" in fixture mode; nothing elsewhere.
    void note_launchd_job(std::string_view label, bool loaded);
    // The daemon's own job unloaded once it has uninstalled itself:
    // `launchctl bootout system/{label}` on the machine (a plan records it);
    // nothing in fixture mode, where no launchd job runs the daemon.
    void bootout_own_job(std::string_view label);

    // ---- programs root runs ----
    // Which copy of a program installed at `installed` to run. On the machine
    // that copy and nothing else: a program named by the environment or kept
    // in a folder users own must never be run as root. In fixture mode the
    // copy inside the root when it is a regular file, else the first of
    // `stand_ins` (paths on disk, used as given), else the mapped copy.
    std::filesystem::path program(const std::filesystem::path& installed,
                                  const std::vector<std::filesystem::path>& stand_ins) const;
    // Whether a path that program() gave may be run: on the machine its real
    // path must be a regular file owned by root and writable by no group or
    // other, in folders likewise up to "/"; in fixture mode a regular file.
    bool program_trusted(const std::filesystem::path& on_disk) const;

    // ---- the install's own checks ----
    // "RUN_AS_ROOT_REQUIRED" when this process would change the machine
    // itself without being root; a plan and a fixture root change nothing
    // real, so any user may run them.
    Result<void, Fail> require_root() const;
    // Whether the engine could listen on a loopback port: in fixture mode
    // (a plan included) unless the store's "port-taken-{port}" exists; in a
    // plan always, untested; on the machine when listeners bind on both
    // 127.0.0.1 and ::1.
    bool port_free(std::uint16_t port) const;

private:
    Sys();
    friend struct SysInside;  // the sys sources' own helpers

    SysUser user_;
    std::unique_ptr<SysSide> side_;
    std::vector<std::string> steps_;
    std::filesystem::path codesign_ = "/usr/bin/codesign";
    std::filesystem::path pfctl_ = "/sbin/pfctl";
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
// Whether a real path (links resolved) is a regular file owned by root and
// writable by no group or other, in folders likewise up to "/".
bool root_only_chain(const std::filesystem::path& path);

}  // namespace sys

}  // namespace vorlo
