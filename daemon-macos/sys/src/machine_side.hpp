/*
 * Carries out the daemon's work on the live system: marks and modes through open file handles, and
 * pf, groups and launchd jobs through the system's command-line tools. Calls arrive with the
 * gateway Sys, and work built from several operations goes back through it (s.run, s.exists,
 * s.write_atomic). Tool runs from run, run_input, query and some pf methods meet in the private
 * spawn, which notes a tool that would not start until take_unstarted_tools empties the notes. The
 * methods ending in _in_plan give the answers for a plan laid over this side.
 */
#pragma once
// The gateway's side on this Mac: real paths, real owners, the system's own
// tools (each started with a cleared environment), pf through pfctl and the
// directory service through dscl and dseditgroup.
#include "disk_side.hpp"
#include "sys_spawn.hpp"

namespace vorlo {

class MachineSide final : public DiskSide {
public:
    std::string mode_text() const override { return "real"; }
    std::string mode_text_in_plan() const override { return "plan"; }
    bool in_fixture() const override { return false; }
    path fs(const path& real) const override { return real; }
    bool refuses(const path&) const override { return false; }

    RunOutcome run(Sys& s, const std::vector<std::string>& argv) override;
    RunOutcome run_input(Sys& s, const std::vector<std::string>& argv, std::string_view input) override;
    std::optional<std::string> query(const Sys& s, const std::vector<std::string>& argv) const override;
    std::vector<std::string> take_unstarted_tools() override;

    // Gives back the group the file had before, which the caller must keep: unmark_file needs it
    // as restore_gid. A mark is the group plus the setgid bit, so 0644 becomes 02644.
    Result<std::uint32_t, Fail> mark_file(Sys& s, const path& p, std::uint32_t gid,
                                          const std::vector<std::uint32_t>& allowed_uids) override;
    // False means the file was left alone: it could not be opened, is not a regular file, has
    // another group than gid, or has an owner outside allowed_uids. An error means a change was
    // begun and failed, so the group may already be restored while the bit remains.
    Result<bool, Fail> unmark_file(Sys& s, const path& p, std::uint32_t gid, std::uint32_t restore_gid,
                                   const std::vector<std::uint32_t>& allowed_uids) override;
    bool chmod_link_755(Sys& s, const path& p) override;
    Result<void, Fail> chmod_user_file(Sys& s, const path& p, std::uint32_t mode) override;
    PfCheck pf_syntax_check(Sys& s, std::string_view rules) override;

    bool signed_by_team(const Sys& s, const path& p, std::string_view team) const override;
    ProcessTable process_table(const Sys& s) const override;
    std::optional<std::string> process_args(const Sys& s, std::uint32_t pid) const override;
    Result<path, Fail> process_exe(std::uint32_t pid) const override;
    bool signal_process(Sys& s, std::uint32_t pid, bool force) override;
    bool process_alive(const Sys& s, std::uint32_t pid) const override;

    std::optional<std::uint32_t> file_group(const Sys& s, const path& p) const override;
    Result<void, Fail> set_group(Sys& s, const path& p, std::uint32_t gid) override;
    std::optional<std::uint32_t> group_gid(const Sys& s, std::string_view name) const override;
    Result<std::uint32_t, Fail> create_group(Sys& s, std::string_view id, std::string_view name) override;
    void delete_group(Sys& s, std::string_view name) override;

    Result<void, Fail> pf_load_anchor(Sys& s, std::string_view anchor, const path& file) override;
    void pf_flush_anchor(Sys& s, std::string_view anchor) override;
    std::optional<std::string> pf_anchor_rules(Sys& s, std::string_view anchor) override;
    std::optional<std::string> pf_print_file(Sys& s, std::string_view anchor, const path& file) override;
    bool pf_is_enabled(Sys& s) override;
    Result<std::optional<std::string>, Fail> pf_take_reference(Sys& s) override;
    // NotRun means pfctl did not start, so the reference is still held; Refused means it ran and
    // exited nonzero.
    PfRelease pf_release_reference(Sys& s, std::string_view token) override;
    std::optional<std::string> pf_check_log() const override { return std::nullopt; }
    bool pf_main_references(Sys& s, std::string_view anchor) override;
    // Has pfctl parse next first, so a syntax error stops before anything is written. An existing
    // first_copy is left as it is, which keeps the oldest configuration through later edits.
    Result<void, Fail> pf_conf_vet(Sys& s, const path& conf, std::string_view current, std::string_view next,
                                   const path& first_copy) override;
    bool pf_conf_reload(Sys& s, const path& conf) override;

    void clear_quarantine(Sys& s, const path& p) override;
    bool owned_by_root(const Sys& s, const path& p, std::optional<std::uint32_t> group) const override;
    bool launchd_job_loaded(Sys& s, std::string_view label, const path& plist) override;
    void note_launchd_job(std::string_view, bool) override {}
    void bootout_own_job(Sys& s, std::string_view label) override;
    path program(const Sys& s, const path& installed, const std::vector<path>& stand_ins) const override;
    bool program_trusted(const path& on_disk) const override;
    Result<void, Fail> require_root() const override;
    bool port_free(std::uint16_t port) const override;

    // A plan binds no port and runs no pfctl on a new configuration.
    bool port_free_in_plan(std::uint16_t) const override { return true; }
    Result<void, Fail> pf_conf_vet_in_plan(const path&) const override { return {}; }
    // Goes through s.set_group instead of changing the file here, so the gateway decides what
    // becomes of it.
    void regroup_in_plan(Sys& s, const path& p, std::uint32_t restore_gid) override;

    Result<void, Fail> own(const Sys& s, int fd, const path& real, Owner owner) const override;

protected:
    bool owner_accepted(const Sys& s, std::uint32_t uid, bool root_too) const override;

private:
    // A tool started with the fixed PATH; one that could not be started is
    // noted for take_unstarted_tools.
    sys_detail::SpawnResult spawn(const std::vector<std::string>& argv, const std::optional<std::string_view>& input,
                                  bool capture_err = false) const;

    // Filled by spawn, also from const calls such as query, and emptied by take_unstarted_tools.
    mutable std::vector<std::string> unstarted_;  // queries are const
};

}  // namespace vorlo
