#pragma once
// What stands behind a Sys. Each operation of sys.hpp is forwarded to the
// gateway's side, which does what that operation means there: MachineSide
// (machine_*.cpp) acts on this Mac, FixtureSide (fixture_*.cpp) inside a
// test root and answers from its store, and PlanSide (plan_side.cpp), laid
// over either, records each change as a step and forwards the reads. The
// `Sys&` an operation takes is the gateway it came through: an operation
// built from others (a mark from a group and a mode, a pf check from a
// pfctl run) calls them on it, so a plan laid over the side sees those too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

class SysSide {
public:
    using path = std::filesystem::path;

    virtual ~SysSide() = default;

    // ---- how it runs, and where paths lie ----
    virtual std::string mode_text() const = 0;
    // The mode text of a plan laid over this side.
    virtual std::string mode_text_in_plan() const = 0;
    virtual bool in_fixture() const = 0;
    virtual bool plans_only() const { return false; }
    virtual path fs(const path& real) const = 0;
    // A path no operation may act on at all (in a fixture, one with a ".."
    // that could climb out of the root).
    virtual bool refuses(const path& real) const = 0;

    // ---- tools ----
    virtual RunOutcome run(Sys& s, const std::vector<std::string>& argv) = 0;
    virtual RunOutcome run_input(Sys& s, const std::vector<std::string>& argv, std::string_view input) = 0;
    virtual std::optional<std::string> query(const Sys& s, const std::vector<std::string>& argv) const = 0;
    virtual std::vector<std::string> take_unstarted_tools() = 0;

    // ---- reading ----
    virtual Result<std::string, Fail> read(const Sys& s, const path& p) const = 0;
    virtual std::optional<Result<std::string, Fail>> read_back(const Sys& s, const path& p) const = 0;
    virtual bool exists(const Sys& s, const path& p) const = 0;
    virtual bool is_dir(const Sys& s, const path& p) const = 0;
    virtual bool is_regular_file(const Sys& s, const path& p) const = 0;
    virtual std::optional<std::uint32_t> mode(const Sys& s, const path& p) const = 0;
    virtual bool is_symlink(const Sys& s, const path& p) const = 0;
    virtual std::optional<path> read_link(const Sys& s, const path& p) const = 0;
    virtual std::vector<path> list_dir(const Sys& s, const path& p) const = 0;

    // ---- changing ----
    virtual Result<void, Fail> ensure_dir(Sys& s, const path& p, std::uint32_t mode, Owner owner) = 0;
    virtual void remove_dir_if_empty(Sys& s, const path& p) = 0;
    virtual Result<void, Fail> write_atomic(Sys& s, const path& p, std::string_view bytes, std::uint32_t mode,
                                            Owner owner) = 0;
    virtual Result<void, Fail> set_mode(Sys& s, const path& p, std::uint32_t mode) = 0;
    virtual Result<std::uint32_t, Fail> mark_file(Sys& s, const path& p, std::uint32_t gid,
                                                  const std::vector<std::uint32_t>& allowed_uids) = 0;
    virtual Result<bool, Fail> unmark_file(Sys& s, const path& p, std::uint32_t gid, std::uint32_t restore_gid,
                                           const std::vector<std::uint32_t>& allowed_uids) = 0;
    virtual bool chmod_link_755(Sys& s, const path& p) = 0;
    virtual Result<std::string, Fail> read_user_file(const Sys& s, const path& p, std::uint64_t max_bytes) const = 0;
    virtual Result<void, Fail> chmod_user_file(Sys& s, const path& p, std::uint32_t mode) = 0;
    virtual Result<OpenedFile, Fail> open_user_file(const Sys& s, const path& p) const = 0;
    virtual Result<void, Fail> remove_file(Sys& s, const path& p) = 0;
    virtual Result<void, Fail> remove_tree(Sys& s, const path& p) = 0;
    virtual PfCheck pf_syntax_check(Sys& s, std::string_view rules) = 0;

    // ---- signatures and processes ----
    virtual bool signed_by_team(const Sys& s, const path& p, std::string_view team) const = 0;
    virtual ProcessTable process_table(const Sys& s) const = 0;
    virtual std::optional<std::string> process_args(const Sys& s, std::uint32_t pid) const = 0;
    virtual Result<path, Fail> process_exe(std::uint32_t pid) const = 0;
    virtual bool signal_process(Sys& s, std::uint32_t pid, bool force) = 0;
    virtual bool process_alive(const Sys& s, std::uint32_t pid) const = 0;

    // ---- groups ----
    virtual std::optional<std::uint32_t> disk_gid(const Sys& s, const path& p) const = 0;
    virtual std::optional<std::uint32_t> file_group(const Sys& s, const path& p) const = 0;
    virtual Result<void, Fail> set_group(Sys& s, const path& p, std::uint32_t gid) = 0;
    virtual std::optional<std::uint32_t> group_gid(const Sys& s, std::string_view name) const = 0;
    virtual Result<std::uint32_t, Fail> create_group(Sys& s, std::string_view id, std::string_view name) = 0;
    virtual void delete_group(Sys& s, std::string_view name) = 0;

    // ---- pf ----
    virtual Result<void, Fail> pf_load_anchor(Sys& s, std::string_view anchor, const path& file) = 0;
    virtual void pf_flush_anchor(Sys& s, std::string_view anchor) = 0;
    virtual std::optional<std::string> pf_anchor_rules(Sys& s, std::string_view anchor) = 0;
    virtual std::optional<std::string> pf_print_file(Sys& s, std::string_view anchor, const path& file) = 0;
    virtual bool pf_is_enabled(Sys& s) = 0;
    virtual Result<std::optional<std::string>, Fail> pf_take_reference(Sys& s) = 0;
    virtual PfRelease pf_release_reference(Sys& s, std::string_view token) = 0;
    virtual std::optional<std::string> pf_check_log() const = 0;
    virtual bool pf_main_references(Sys& s, std::string_view anchor) = 0;
    virtual Result<void, Fail> pf_conf_vet(Sys& s, const path& conf, std::string_view current, std::string_view next,
                                           const path& first_copy) = 0;
    virtual bool pf_conf_reload(Sys& s, const path& conf) = 0;

    // ---- the install, its job and its programs ----
    virtual Result<void, Fail> verify_changes(const std::function<Result<void, Fail>()>& check) const = 0;
    virtual Result<void, Fail> write_ahead(const std::function<Result<void, Fail>()>& write) { return write(); }
    virtual void clear_quarantine(Sys& s, const path& p) = 0;
    virtual bool owned_by_root(const Sys& s, const path& p, std::optional<std::uint32_t> group) const = 0;
    virtual bool launchd_job_loaded(Sys& s, std::string_view label, const path& plist) = 0;
    virtual void note_launchd_job(std::string_view label, bool loaded) = 0;
    virtual void bootout_own_job(Sys& s, std::string_view label) = 0;
    virtual path program(const Sys& s, const path& installed, const std::vector<path>& stand_ins) const = 0;
    virtual bool program_trusted(const path& on_disk) const = 0;
    virtual Result<void, Fail> require_root() const = 0;
    virtual bool port_free(std::uint16_t port) const = 0;

    // ---- what a plan laid over this side may learn or record ----
    // A plan changes nothing and acts on nothing: where the side's own
    // answer would act (bind the port, run pfctl on a new configuration)
    // or keep books the plan must not touch, these say what it gets instead.
    virtual bool port_free_in_plan(std::uint16_t port) const = 0;
    virtual Result<void, Fail> pf_conf_vet_in_plan(const path& conf) const = 0;
    // The group given back by an unmark, as a plan records it.
    virtual void regroup_in_plan(Sys& s, const path& p, std::uint32_t restore_gid) = 0;
};

}  // namespace vorlo
