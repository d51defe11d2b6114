// The fixture side's tools, processes, directory-service groups, launchd
// job and ports, all played out of the store: a tool that would change
// something is logged in "commands.log"; "ps.txt" holds the process table,
// a signal that ends a process takes its row out, and "ps-stubborn.txt"
// names the pids that ignore SIGTERM.
#include <string>
#include <string_view>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "fixture_side.hpp"
#include "os/process_exe.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

RunOutcome FixtureSide::run(Sys&, const std::vector<std::string>& argv) {
    (void)store_.append(fixture_key::kCommandsLog, sys_detail::join_args(argv));
    return {"", true};
}

RunOutcome FixtureSide::run_input(Sys& s, const std::vector<std::string>& argv, std::string_view) {
    return run(s, argv);
}

std::optional<std::string> FixtureSide::query(const Sys&, const std::vector<std::string>& argv) const {
    // A read-only tool runs here too; one that cannot start is no note,
    // since nothing on the machine was to change through it.
    if (argv.empty()) return std::nullopt;
    auto r = sys_detail::spawn_tool(argv, std::nullopt, false);
    if (!r.started || !r.exited_zero) return std::nullopt;
    return text::utf8_lossy(r.out);
}

// ---------------------------------------------------------------- processes

ProcessTable FixtureSide::process_table(const Sys&) const { return {store_.get(fixture_key::kPs).value_or("")}; }

std::optional<std::string> FixtureSide::process_args(const Sys&, std::uint32_t pid) const {
    return store_.get(fixture_key::proc_args(pid));
}

Result<fs::path, Fail> FixtureSide::process_exe(std::uint32_t pid) const {
    return os::process_exe_in(store_.path(fixture_key::kProcDir), static_cast<pid_t>(pid));
}

bool FixtureSide::signal_process(Sys&, std::uint32_t pid, bool force) {
    const std::string id = std::to_string(pid);
    (void)store_.append(fixture_key::kKillsLog, std::string(force ? "KILL " : "TERM ") + id);
    const bool stubborn = sys_detail::has_word(store_.get(fixture_key::kPsStubborn).value_or(""), id);
    const std::string table = store_.get(fixture_key::kPs).value_or("");
    if (!sys_detail::has_row(table, id)) return false;
    if (!force && stubborn) return true;
    std::string kept;
    for (std::string_view line : text::lines(table)) {
        if (sys_detail::first_word(line) == id) continue;
        kept.append(line);
        kept += '\n';
    }
    store_.set(fixture_key::kPs, kept);
    return true;
}

bool FixtureSide::process_alive(const Sys& s, std::uint32_t pid) const {
    return sys_detail::has_row(process_table(s).text, std::to_string(pid));
}

// ---------------------------------------------------------------- directory-service groups

std::optional<std::uint32_t> FixtureSide::group_gid(const Sys&, std::string_view name) const {
    auto v = store_.get(fixture_key::group(name));
    if (!v) return std::nullopt;
    return sys_detail::parse_u32(text::trim_unicode(*v));
}

Result<std::uint32_t, Fail> FixtureSide::create_group(Sys& s, std::string_view id, std::string_view name) {
    if (store_.has(fixture_key::kGroupCreateFail)) return unexpected(Fail("GROUP_SETUP_FAILED", std::string(name)));
    (void)s.run(sys_detail::group_create_argv(id, name));  // only logged
    store_.set(fixture_key::group(name), std::to_string(sys_detail::kPlannedGid));
    return sys_detail::group_created(s, name);
}

void FixtureSide::delete_group(Sys& s, std::string_view name) {
    if (!s.group_gid(name)) return;
    (void)s.run(sys_detail::group_delete_argv(name));
    store_.clear(fixture_key::group(name));
}

// ---------------------------------------------------------------- the launchd job and ports

bool FixtureSide::launchd_job_loaded(Sys& s, std::string_view label, const path& plist) {
    return store_.has(fixture_key::launchd(label)) && s.exists(plist);
}

void FixtureSide::note_launchd_job(std::string_view label, bool loaded) {
    if (loaded) {
        store_.set(fixture_key::launchd(label), "");
    } else {
        store_.clear(fixture_key::launchd(label));
    }
}

bool FixtureSide::port_free(std::uint16_t port) const { return !store_.has(fixture_key::port_taken(port)); }

}  // namespace vorlo
