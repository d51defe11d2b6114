#pragma once
// The gateway's side in a fixture root: every path mapped into the root,
// owners and groups kept in a ledger and side files, tools logged instead of
// run, and pf, the directory service, processes and launchd answered from
// the store (fixture_store.hpp) as a Mac would answer.
#include "disk_side.hpp"
#include "fixture_store.hpp"

namespace vorlo {

class FixtureSide final : public DiskSide {
public:
    // A plan lays itself over a store it must not write (`writable` false).
    FixtureSide(std::filesystem::path root, bool writable) : store_(std::move(root), writable) {}

    std::string mode_text() const override { return "fixture " + path_text(store_.root()); }
    std::string mode_text_in_plan() const override { return "plan in " + mode_text(); }
    bool in_fixture() const override { return true; }
    path fs(const path& real) const override;
    bool refuses(const path& real) const override;

    RunOutcome run(Sys& s, const std::vector<std::string>& argv) override;
    RunOutcome run_input(Sys& s, const std::vector<std::string>& argv, std::string_view input) override;
    std::optional<std::string> query(const Sys& s, const std::vector<std::string>& argv) const override;
    std::vector<std::string> take_unstarted_tools() override { return {}; }

    std::optional<std::uint32_t> mode(const Sys& s, const path& p) const override;
    Result<std::uint32_t, Fail> mark_file(Sys& s, const path& p, std::uint32_t gid,
                                          const std::vector<std::uint32_t>& allowed_uids) override;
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
    PfRelease pf_release_reference(Sys& s, std::string_view token) override;
    std::optional<std::string> pf_check_log() const override;
    bool pf_main_references(Sys& s, std::string_view anchor) override;
    Result<void, Fail> pf_conf_vet(Sys& s, const path& conf, std::string_view current, std::string_view next,
                                   const path& first_copy) override;
    bool pf_conf_reload(Sys&, const path&) override { return true; }  // no pf to reload

    void clear_quarantine(Sys&, const path&) override {}  // a fixture root has nothing to clear
    bool owned_by_root(const Sys& s, const path& p, std::optional<std::uint32_t> group) const override;
    bool launchd_job_loaded(Sys& s, std::string_view label, const path& plist) override;
    void note_launchd_job(std::string_view label, bool loaded) override;
    void bootout_own_job(Sys&, std::string_view) override {}  // no launchd job runs a fixture daemon
    path program(const Sys& s, const path& installed, const std::vector<path>& stand_ins) const override;
    bool program_trusted(const path& on_disk) const override;
    Result<void, Fail> require_root() const override { return {}; }
    bool port_free(std::uint16_t port) const override;

    // The store answers a plan as it answers anything else; its own books
    // (the side files of groups) are not a plan's to keep.
    bool port_free_in_plan(std::uint16_t port) const override { return port_free(port); }
    Result<void, Fail> pf_conf_vet_in_plan(const path& conf) const override;
    void regroup_in_plan(Sys&, const path&, std::uint32_t) override {}

    Result<void, Fail> own(const Sys& s, int fd, const path& real, Owner owner) const override;

protected:
    // Any owner: the test user owns everything in the root.
    bool owner_accepted(const Sys&, std::uint32_t, bool) const override { return true; }
    bool hides(std::string_view name) const override;

private:
    FixtureStore store_;
};

}  // namespace vorlo
