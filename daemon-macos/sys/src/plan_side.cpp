// What a plan records for each change, as the step texts the install's
// report lists.
#include "plan_side.hpp"

#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

std::string owned_as(const Sys& s, std::uint32_t mode, const Owner& owner) {
    return sys::mode_text(mode) + " " + s.owner_text(owner);
}

std::string planned_pfctl(const Sys& s) { return path_text(SysInside::pfctl(s)); }

}  // namespace

// Reports success with empty output, so the caller carries on and its later steps are recorded
// too. Code that reads the output must cope with finding nothing.
RunOutcome PlanSide::run(Sys& s, const std::vector<std::string>& argv) {
    s.step("run " + sys_detail::join_args(argv));
    return {"", true};
}

// The input is left out of the step; the report shows just the command line.
RunOutcome PlanSide::run_input(Sys& s, const std::vector<std::string>& argv, std::string_view) { return run(s, argv); }

std::vector<std::string> PlanSide::take_unstarted_tools() {
    // A read-only tool that would not start changed nothing a plan reports.
    (void)inner_->take_unstarted_tools();
    return {};
}

// ---------------------------------------------------------------- files

Result<void, Fail> PlanSide::ensure_dir(Sys& s, const path& given, std::uint32_t mode, Owner owner) {
    const fs::path p = sys_detail::without_trailing(given);
    // An existing folder gives no step, even if its mode or owner differs from what was asked for.
    if (!s.is_dir(p)) s.step("mkdir " + path_text(p) + " (" + owned_as(s, mode, owner) + ")");
    return {};
}

void PlanSide::remove_dir_if_empty(Sys& s, const path& p) {
    if (s.is_dir(p)) s.step("rmdir (if empty) " + path_text(p));
}

// The step names path, mode and owner but not the bytes, and it is recorded whether or not the
// file exists.
Result<void, Fail> PlanSide::write_atomic(Sys& s, const path& p, std::string_view, std::uint32_t mode, Owner owner) {
    s.step("write " + path_text(p) + " (" + owned_as(s, mode, owner) + ")");
    return {};
}

Result<void, Fail> PlanSide::set_mode(Sys& s, const path& p, std::uint32_t mode) {
    s.step("chmod " + sys::mode_text(mode) + " " + path_text(p));
    return {};
}

Result<std::uint32_t, Fail> PlanSide::mark_file(Sys& s, const path& p, std::uint32_t gid,
                                                const std::vector<std::uint32_t>&) {
    // The allowed owners are not passed on, so the owner check that the machine side makes before
    // marking is not made here.
    return sys_detail::mark_through(s, p, gid);
}

Result<bool, Fail> PlanSide::unmark_file(Sys& s, const path& p, std::uint32_t, std::uint32_t restore_gid,
                                         const std::vector<std::uint32_t>&) {
    // Two parts, as in a real unmark: the setgid bit, then the group. The group part is left to
    // the side beneath, which knows how its files are regrouped. If the first part fails, the
    // group is not touched.
    VORLO_TRY_VOID(sys_detail::unset_mark_bit(s, p));
    inner_->regroup_in_plan(s, p, restore_gid);
    return true;
}

bool PlanSide::chmod_link_755(Sys& s, const path& p) {
    s.step("chmod -h 755 " + path_text(p));
    return true;
}

Result<void, Fail> PlanSide::chmod_user_file(Sys& s, const path& p, std::uint32_t mode) {
    return sys_detail::chmod_regular(s, p, mode);
}

Result<void, Fail> PlanSide::remove_file(Sys& s, const path& p) {
    // A path that is absent now gives no step, even if an earlier step of the same plan would have
    // created it: the plan's reads see the present disk.
    if (s.exists(p)) s.step("remove " + path_text(p));
    return {};
}

Result<void, Fail> PlanSide::remove_tree(Sys& s, const path& p) {
    if (s.exists(p)) s.step("remove -r " + path_text(p));
    return {};
}

Result<void, Fail> PlanSide::set_group(Sys& s, const path& p, std::uint32_t gid) {
    s.step("chgrp " + std::to_string(gid) + " " + path_text(p));
    return {};
}

// ---------------------------------------------------------------- processes and groups

bool PlanSide::signal_process(Sys& s, std::uint32_t pid, bool force) {
    // Pid 412 with force gives "kill -KILL 412", without it "kill -TERM 412". The answer is true
    // whether or not such a process exists.
    s.step(std::string("kill -") + (force ? "KILL " : "TERM ") + std::to_string(pid));
    return true;
}

bool PlanSide::process_alive(const Sys& s, std::uint32_t pid) const {
    // A plan sends no signal, not even the probe.
    return sys_detail::has_row(s.process_table().text, std::to_string(pid));
}

Result<std::uint32_t, Fail> PlanSide::create_group(Sys& s, std::string_view id, std::string_view name) {
    s.step("run /usr/sbin/dseditgroup -o create -r \"Brenmoor " + std::string(id) + "\" " + std::string(name));
    // No group was made, so the caller gets a fixed planned gid to carry into later steps; it must
    // not be taken for a real group.
    return sys_detail::kPlannedGid;
}

void PlanSide::delete_group(Sys& s, std::string_view name) {
    // Listed without asking whether the group exists.
    (void)s.run(sys_detail::group_delete_argv(name));
}

// ---------------------------------------------------------------- pf

Result<void, Fail> PlanSide::pf_load_anchor(Sys& s, std::string_view anchor, const path& file) {
    s.step("run " + planned_pfctl(s) + " -a " + std::string(anchor) + " -f " + path_text(file));
    return {};
}

void PlanSide::pf_flush_anchor(Sys& s, std::string_view anchor) {
    (void)s.run({SysInside::pfctl(s).string(), "-a", std::string(anchor), "-F", "all"});
}

Result<std::optional<std::string>, Fail> PlanSide::pf_take_reference(Sys& s) {
    s.step("run " + planned_pfctl(s) + " -E");
    // Success without a token: pfctl did not run, so there is no reference to store or to release
    // later.
    return std::optional<std::string>();
}

PfRelease PlanSide::pf_release_reference(Sys& s, std::string_view token) {
    (void)s.run({SysInside::pfctl(s).string(), "-X", std::string(token)});
    // Answers Released so that the caller goes on as after a real release, though the reference is
    // still held.
    return {PfRelease::Kind::Released};
}

PfCheck PlanSide::pf_syntax_check(Sys& s, std::string_view) {
    s.step("run /sbin/pfctl -nf - (parse check)");
    // Skipped is neither accepted nor rejected: the rules were not parsed, and a plan must not
    // vouch for them.
    return PfCheck::skipped("dry-run");
}

// ---------------------------------------------------------------- the install's tools

void PlanSide::clear_quarantine(Sys& s, const path& p) {
    (void)s.run({"/usr/bin/xattr", "-d", "com.apple.quarantine", p.string()});
}

// Recorded without asking whether the job is loaded.
void PlanSide::bootout_own_job(Sys& s, std::string_view label) {
    (void)s.run({"/bin/launchctl", "bootout", "system/" + std::string(label)});
}

}  // namespace vorlo
