// The machine side's tools, signatures, processes, directory-service groups
// and what the install and the daemon's job need of the Mac.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <limits>
#include <system_error>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "daemon-macos/sys/group.hpp"
#include "engine/supervisor.hpp"
#include "machine_side.hpp"
#include "os/io.hpp"
#include "os/process_exe.hpp"
#include "os/spawn.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

// The daemon asks its tools on every tick and nobody takes the notes there,
// so only the first few are kept.
constexpr std::size_t kUnstartedKept = 16;

// Output is kept even when the tool exits nonzero: pf_is_enabled and pf_main_references search
// stdout_text without looking at ok. A tool that did not start yields a default outcome.
RunOutcome outcome_of(const sys_detail::SpawnResult& r) {
    RunOutcome o;
    if (!r.started) return o;
    o.stdout_text = text::utf8_lossy(r.out);
    o.ok = r.exited_zero;
    return o;
}

// A pid that names one process: kill() reads 0 as our own process group and
// a negative value (a pid above INT_MAX once converted) as a whole group.
bool one_process(std::uint32_t pid) { return pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

// codesign's details: it prints them on standard error. Started directly
// with an empty environment; nothing when it cannot be started.
std::optional<std::string> codesign_details(const fs::path& codesign, const fs::path& file) {
    os::SpawnSpec spec;
    spec.program = codesign;
    spec.args = {"-dv", "--verbose=2", path_text(file)};
    spec.err = os::Stdio::pipe();
    auto child = os::spawn(spec);
    if (!child) return std::nullopt;
    std::string err;
    char buf[4096];
    // Read to the end before waiting: a child blocked on a full pipe would not exit, and waiting
    // first would then hang. A read error ends the loop like the end of the stream, keeping what
    // was read so far.
    for (;;) {
        auto got = os::read_some(child->stderr_pipe.get(), buf, sizeof buf);
        if (!got || *got == 0) break;
        err.append(buf, *got);
    }
    (void)child->wait();
    return text::utf8_lossy(err);
}

}  // namespace

sys_detail::SpawnResult MachineSide::spawn(const std::vector<std::string>& argv,
                                           const std::optional<std::string_view>& input, bool capture_err) const {
    // argv must not be empty, since the note takes its front; run, run_input and query check that
    // before they call. Once 16 notes are held, further failures go unnoted until the list is
    // taken, but the caller still gets the failed result.
    auto r = sys_detail::spawn_tool(argv, input, capture_err);
    if (!r.started && unstarted_.size() < kUnstartedKept)
        unstarted_.push_back(argv.front() + ": " + os_error_text(r.start_error));
    return r;
}

RunOutcome MachineSide::run(Sys&, const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    return outcome_of(spawn(argv, std::nullopt));
}

RunOutcome MachineSide::run_input(Sys&, const std::vector<std::string>& argv, std::string_view input) {
    if (argv.empty()) return {};
    return outcome_of(spawn(argv, input));
}

// Stricter than run: a nonzero exit gives nothing, even if the tool printed something. An empty
// string therefore means the tool succeeded and had nothing to say.
std::optional<std::string> MachineSide::query(const Sys&, const std::vector<std::string>& argv) const {
    if (argv.empty()) return std::nullopt;
    auto r = spawn(argv, std::nullopt);
    if (!r.started || !r.exited_zero) return std::nullopt;
    return text::utf8_lossy(r.out);
}

// The swap leaves the member empty, so a note is handed out once and the room for 16 starts
// afresh.
std::vector<std::string> MachineSide::take_unstarted_tools() {
    std::vector<std::string> out;
    out.swap(unstarted_);
    return out;
}

// ---------------------------------------------------------------- signatures and processes

bool MachineSide::signed_by_team(const Sys& s, const path& p, std::string_view team) const {
    const fs::path& codesign = SysInside::codesign(s);
    auto details = codesign_details(codesign, p);
    // Two steps are needed. The details only state which team the signature names, so they are
    // compared first; the second run has codesign verify the signature itself. Its output does not
    // matter, as query has a value exactly when the tool started and exited zero.
    if (!details || !sys::team_identifier_is(*details, team)) return false;
    return query(s, {codesign.string(), "--verify", "--strict", path_text(p)}).has_value();
}

ProcessTable MachineSide::process_table(const Sys& s) const {
    // comm stands last because a command path may contain spaces, which would shift any column
    // after it. A failed ps gives an empty table, which looks the same as one without rows.
    return {query(s, {"/bin/ps", "-axo", "pid=,uid=,gid=,etime=,comm="}).value_or("")};
}

std::optional<std::string> MachineSide::process_args(const Sys& s, std::uint32_t pid) const {
    return query(s, {"/bin/ps", "-o", "args=", "-p", std::to_string(pid)});
}

Result<fs::path, Fail> MachineSide::process_exe(std::uint32_t pid) const {
    return os::process_exe(static_cast<pid_t>(pid));
}

bool MachineSide::signal_process(Sys&, std::uint32_t pid, bool force) {
    // The pid check comes first, so 0 or a value above INT_MAX returns false without reaching
    // kill(). False also covers a process that has already gone.
    return one_process(pid) && ::kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0;
}

bool MachineSide::process_alive(const Sys&, std::uint32_t pid) const {
    // Signal 0 delivers nothing; kill() just does its checks and reports whether the signal could
    // have been sent.
    return one_process(pid) && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// ---------------------------------------------------------------- directory-service groups

std::optional<std::uint32_t> MachineSide::group_gid(const Sys& s, std::string_view name) const {
    // Read-only, so a plan asks the directory service too.
    auto answer = query(s, {"/usr/bin/dscl", ".", "-read", "/Groups/" + std::string(name), "PrimaryGroupID"});
    // An unknown group and a dscl that failed look alike here: both give no gid.
    if (!answer) return std::nullopt;
    return group::parse_primary_group_id(*answer);
}

Result<std::uint32_t, Fail> MachineSide::create_group(Sys& s, std::string_view id, std::string_view name) {
    if (!s.run(sys_detail::group_create_argv(id, name)).ok)
        return unexpected(Fail("GROUP_SETUP_FAILED", std::string(name)));
    // A zero exit from the tool does not settle it; group_created supplies the gid or the failure.
    return sys_detail::group_created(s, name);
}

void MachineSide::delete_group(Sys& s, std::string_view name) {
    // Without a gid for the name there is nothing to delete, so repeating the removal is harmless
    // and runs no delete tool.
    if (!s.group_gid(name)) return;
    (void)s.run(sys_detail::group_delete_argv(name));
}

// ---------------------------------------------------------------- the install and its job

void MachineSide::clear_quarantine(Sys& s, const path& p) {
    (void)s.run({"/usr/bin/xattr", "-d", "com.apple.quarantine", p.string()});
}

// Uses lstat, so a link is judged by its own owner and not by its target's. Without a group, any
// group will do; a path that cannot be read counts as not owned by root.
bool MachineSide::owned_by_root(const Sys&, const path& p, std::optional<std::uint32_t> group) const {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (st.st_uid != 0) return false;
    return !group || st.st_gid == *group;
}

bool MachineSide::launchd_job_loaded(Sys& s, std::string_view label, const path&) {
    // launchctl print exits nonzero for a service it does not know in the system domain, so the
    // exit status is the answer. The plist path is not needed here.
    return s.run({"/bin/launchctl", "print", "system/" + std::string(label)}).ok;
}

void MachineSide::bootout_own_job(Sys& s, std::string_view label) {
    (void)s.run({"/bin/launchctl", "bootout", "system/" + std::string(label)});
}

fs::path MachineSide::program(const Sys&, const path& installed, const std::vector<path>&) const { return installed; }

bool MachineSide::program_trusted(const path& on_disk) const { return sys::root_only_chain(on_disk); }

Result<void, Fail> MachineSide::require_root() const {
    // The effective user decides, since that is what the kernel checks when files are changed.
    if (::geteuid() == 0) return {};
    return unexpected(Fail("RUN_AS_ROOT_REQUIRED", "the real system is changed only by the root daemon"));
}

bool MachineSide::port_free(std::uint16_t port) const { return supervisor::port_bindable(port); }

namespace {

// Owned by root and writable by no one else: nobody but root can change it.
bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

}  // namespace

namespace sys {

// The first line that starts with the key decides, and its value must match in full: team "ABC"
// does not match "TeamIdentifier=ABCD". Without such a line the answer is false.
bool team_identifier_is(std::string_view details, std::string_view team) {
    constexpr std::string_view kKey = "TeamIdentifier=";
    for (std::string_view line : text::split(details, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, kKey.size()) == kKey) return line.substr(kKey.size()) == team;
    }
    return false;
}

bool root_only_chain(const fs::path& file) {
    std::error_code ec;
    // Links are resolved first, so the checks below look at the real file and its real folders. A
    // path that does not resolve is refused.
    const fs::path real = fs::canonical(file, ec);
    if (ec) return false;
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !root_only(st)) return false;
    // Each folder up to the root must pass too, because whoever can write to a folder can replace
    // what lies in it. For /usr/local/bin/x that means x, /usr/local/bin, /usr/local, /usr and /.
    // A folder with mode 0775 fails, since 0775 & 022 is 020.
    for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only(st)) return false;
        if (dir == dir.root_path()) return true;
    }
}

}  // namespace sys

}  // namespace vorlo
