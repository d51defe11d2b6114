/*
 * Turns the operations that would change the system into step texts, while questions pass to the
 * side beneath. Calls come in through the gateway Sys, and a changing method adds its line with
 * s.step and mostly reports success, so the caller's flow runs on as it would for real. The steps
 * live in the gateway; this class holds just the wrapped side. Since nothing is carried out, later
 * reads do not show the effect of earlier steps. Where a plain forward would touch the machine, as
 * with the port probe or the pf.conf check, the wrapped side's _in_plan method is called instead.
 */
#pragma once
// A plan: laid over the machine side or a fixture side, it records each
// change as a step text of the gateway and changes nothing; every read is
// the side's own, so a plan sees the disk, the store and the tools' answers
// as they are. An operation built from others (a mark, a group's deletion)
// runs them through the gateway, so those too become steps.
#include <memory>

#include "side.hpp"

namespace vorlo {

// A new operation on SysSide needs a decision here: forward it if it merely reads, record a step
// if it changes something. Forwarding a change by mistake would let a plan carry it out.
class PlanSide final : public SysSide {
public:
    // Takes ownership of the side. It must not be null, because the forwards below use it
    // unchecked.
    explicit PlanSide(std::unique_ptr<SysSide> inner) : inner_(std::move(inner)) {}

    // Asks for the plan's wording, so over the machine side the mode reads "plan" and not "real".
    std::string mode_text() const override { return inner_->mode_text_in_plan(); }
    std::string mode_text_in_plan() const override { return inner_->mode_text_in_plan(); }
    bool in_fixture() const override { return inner_->in_fixture(); }
    // Lets callers tell a plan from a side that acts, since the other answers largely look like
    // those of the wrapped side.
    bool plans_only() const override { return true; }
    path fs(const path& real) const override { return inner_->fs(real); }
    bool refuses(const path& real) const override { return inner_->refuses(real); }

    RunOutcome run(Sys& s, const std::vector<std::string>& argv) override;
    RunOutcome run_input(Sys& s, const std::vector<std::string>& argv, std::string_view input) override;
    std::optional<std::string> query(const Sys& s, const std::vector<std::string>& argv) const override {
        // Really runs the tool, unlike run, which records a step. An argv passed here must
        // therefore be read-only.
        return inner_->query(s, argv);
    }
    // Clears the wrapped side's notes as well, so they do not turn up later, and hands back an
    // empty list.
    std::vector<std::string> take_unstarted_tools() override;

    Result<std::string, Fail> read(const Sys& s, const path& p) const override { return inner_->read(s, p); }
    // A plan wrote nothing that could be read back.
    std::optional<Result<std::string, Fail>> read_back(const Sys&, const path&) const override {
        // Empty means there is nothing to compare, which differs from a Result holding a read
        // error.
        return std::nullopt;
    }
    // Answers for the disk as it is now: a folder whose mkdir is already a step of this plan is
    // still reported as missing.
    bool exists(const Sys& s, const path& p) const override { return inner_->exists(s, p); }
    bool is_dir(const Sys& s, const path& p) const override { return inner_->is_dir(s, p); }
    bool is_regular_file(const Sys& s, const path& p) const override { return inner_->is_regular_file(s, p); }
    std::optional<std::uint32_t> mode(const Sys& s, const path& p) const override { return inner_->mode(s, p); }
    bool is_symlink(const Sys& s, const path& p) const override { return inner_->is_symlink(s, p); }
    std::optional<path> read_link(const Sys& s, const path& p) const override { return inner_->read_link(s, p); }
    std::vector<path> list_dir(const Sys& s, const path& p) const override { return inner_->list_dir(s, p); }

    Result<void, Fail> ensure_dir(Sys& s, const path& p, std::uint32_t mode, Owner owner) override;
    void remove_dir_if_empty(Sys& s, const path& p) override;
    Result<void, Fail> write_atomic(Sys& s, const path& p, std::string_view bytes, std::uint32_t mode,
                                    Owner owner) override;
    Result<void, Fail> set_mode(Sys& s, const path& p, std::uint32_t mode) override;
    // Keeps the contract of a real mark, an earlier gid on success, so that callers can go on to
    // use the value.
    Result<std::uint32_t, Fail> mark_file(Sys& s, const path& p, std::uint32_t gid,
                                          const std::vector<std::uint32_t>& allowed_uids) override;
    Result<bool, Fail> unmark_file(Sys& s, const path& p, std::uint32_t gid, std::uint32_t restore_gid,
                                   const std::vector<std::uint32_t>& allowed_uids) override;
    bool chmod_link_755(Sys& s, const path& p) override;
    // A real read with the real size limit, so a file that is missing or too large fails in a plan
    // as it would in the actual run.
    Result<std::string, Fail> read_user_file(const Sys& s, const path& p, std::uint64_t max_bytes) const override {
        return inner_->read_user_file(s, p, max_bytes);
    }
    Result<void, Fail> chmod_user_file(Sys& s, const path& p, std::uint32_t mode) override;
    Result<OpenedFile, Fail> open_user_file(const Sys& s, const path& p) const override {
        return inner_->open_user_file(s, p);
    }
    Result<void, Fail> remove_file(Sys& s, const path& p) override;
    Result<void, Fail> remove_tree(Sys& s, const path& p) override;
    PfCheck pf_syntax_check(Sys& s, std::string_view rules) override;

    bool signed_by_team(const Sys& s, const path& p, std::string_view team) const override {
        return inner_->signed_by_team(s, p, team);
    }
    ProcessTable process_table(const Sys& s) const override { return inner_->process_table(s); }
    std::optional<std::string> process_args(const Sys& s, std::uint32_t pid) const override {
        return inner_->process_args(s, pid);
    }
    Result<path, Fail> process_exe(std::uint32_t pid) const override { return inner_->process_exe(pid); }
    bool signal_process(Sys& s, std::uint32_t pid, bool force) override;
    // Not forwarded: the machine side would probe with kill(), so the plan looks in the process
    // table.
    bool process_alive(const Sys& s, std::uint32_t pid) const override;

    // disk_gid and file_group are forwarded separately, because a side may answer them
    // differently; on the machine side file_group simply returns disk_gid.
    std::optional<std::uint32_t> disk_gid(const Sys& s, const path& p) const override { return inner_->disk_gid(s, p); }
    std::optional<std::uint32_t> file_group(const Sys& s, const path& p) const override {
        return inner_->file_group(s, p);
    }
    Result<void, Fail> set_group(Sys& s, const path& p, std::uint32_t gid) override;
    std::optional<std::uint32_t> group_gid(const Sys& s, std::string_view name) const override {
        return inner_->group_gid(s, name);
    }
    // The gid in the result is a fixed planned value. A later group_gid asks the wrapped side and
    // does not find a group that was merely planned.
    Result<std::uint32_t, Fail> create_group(Sys& s, std::string_view id, std::string_view name) override;
    void delete_group(Sys& s, std::string_view name) override;

    Result<void, Fail> pf_load_anchor(Sys& s, std::string_view anchor, const path& file) override;
    void pf_flush_anchor(Sys& s, std::string_view anchor) override;
    std::optional<std::string> pf_anchor_rules(Sys& s, std::string_view anchor) override {
        return inner_->pf_anchor_rules(s, anchor);
    }
    std::optional<std::string> pf_print_file(Sys& s, std::string_view anchor, const path& file) override {
        return inner_->pf_print_file(s, anchor, file);
    }
    bool pf_is_enabled(Sys& s) override { return inner_->pf_is_enabled(s); }
    // Succeeds with an empty optional, so callers must handle success without a token.
    Result<std::optional<std::string>, Fail> pf_take_reference(Sys& s) override;
    PfRelease pf_release_reference(Sys& s, std::string_view token) override;
    std::optional<std::string> pf_check_log() const override { return inner_->pf_check_log(); }
    bool pf_main_references(Sys& s, std::string_view anchor) override { return inner_->pf_main_references(s, anchor); }
    // Passes on the path alone. The current and next texts and the first copy are dropped, so over
    // the machine side no syntax check runs and no copy is saved; the answer there is success.
    Result<void, Fail> pf_conf_vet(Sys&, const path& conf, std::string_view, std::string_view, const path&) override {
        return inner_->pf_conf_vet_in_plan(conf);
    }
    bool pf_conf_reload(Sys& s, const path& conf) override { return inner_->pf_conf_reload(s, conf); }

    // A plan changed nothing that could be checked.
    Result<void, Fail> verify_changes(const std::function<Result<void, Fail>()>&) const override { return {}; }
    // The callback is not called, so whatever it would have written ahead of the change stays
    // unwritten.
    Result<void, Fail> write_ahead(const std::function<Result<void, Fail>()>&) override { return {}; }
    void clear_quarantine(Sys& s, const path& p) override;
    bool owned_by_root(const Sys& s, const path& p, std::optional<std::uint32_t> group) const override {
        return inner_->owned_by_root(s, p, group);
    }
    bool launchd_job_loaded(Sys& s, std::string_view label, const path& plist) override {
        return inner_->launchd_job_loaded(s, label, plist);
    }
    // Dropped and not forwarded, since a planned load or unload must not alter what the wrapped
    // side notes about its jobs.
    void note_launchd_job(std::string_view, bool) override {}
    void bootout_own_job(Sys& s, std::string_view label) override;
    path program(const Sys& s, const path& installed, const std::vector<path>& stand_ins) const override {
        return inner_->program(s, installed, stand_ins);
    }
    bool program_trusted(const path& on_disk) const override { return inner_->program_trusted(on_disk); }
    // A plan changes nothing real, so any user may make one.
    Result<void, Fail> require_root() const override { return {}; }
    // Swapped for the plan's variant: the machine side then answers true without binding the port,
    // so a port in use does not show up in a plan.
    bool port_free(std::uint16_t port) const override { return inner_->port_free_in_plan(port); }

    // A plan is laid over a side, never over another plan.
    bool port_free_in_plan(std::uint16_t port) const override { return inner_->port_free_in_plan(port); }
    Result<void, Fail> pf_conf_vet_in_plan(const path& conf) const override {
        return inner_->pf_conf_vet_in_plan(conf);
    }
    // Forwarded just to satisfy the interface; unmark_file here calls the wrapped side directly.
    void regroup_in_plan(Sys& s, const path& p, std::uint32_t restore_gid) override {
        inner_->regroup_in_plan(s, p, restore_gid);
    }

private:
    // Owned alone and set once in the constructor, so the wrapped side lives exactly as long as
    // the plan.
    std::unique_ptr<SysSide> inner_;
};

}  // namespace vorlo
