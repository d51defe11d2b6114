// Sys itself: built with its side, it hands every operation to it and keeps
// what all sides share (the protected user, the step list, the programs a
// test may replace). Its file operations are in sys_files.cpp.
#include "daemon-macos/sys/sys.hpp"

#include <cerrno>
#include <limits>
#include <system_error>

#include "fixture_side.hpp"
#include "machine_side.hpp"
#include "plan_side.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

Sys::Sys() = default;
Sys::Sys(Sys&&) noexcept = default;
Sys& Sys::operator=(Sys&&) noexcept = default;
Sys::~Sys() = default;

Result<Sys, Fail> Sys::create(std::optional<fs::path> root, bool dry_run, SysUser user) {
    Sys s;
    if (root) {
        std::error_code ec;
        fs::path canon = fs::canonical(*root, ec);
        if (ec) return unexpected(fail_error("FIXTURE_ROOT_INVALID", *root, ec.value()));
        // A plan reads the store but never writes it.
        s.side_ = std::make_unique<FixtureSide>(std::move(canon), !dry_run);
    } else {
        s.side_ = std::make_unique<MachineSide>();
    }
    if (dry_run) s.side_ = std::make_unique<PlanSide>(std::move(s.side_));
    s.user_ = std::move(user);
    return s;
}

// ---------------------------------------------------------------- how it runs

std::string Sys::mode_text() const { return side_->mode_text(); }
bool Sys::in_fixture() const { return side_->in_fixture(); }
bool Sys::plans_only() const { return side_->plans_only(); }
fs::path Sys::fs(const fs::path& path) const { return side_->fs(path); }

RunOutcome Sys::run(const std::vector<std::string>& argv) { return side_->run(*this, argv); }
std::optional<std::string> Sys::query(const std::vector<std::string>& argv) const {
    return side_->query(*this, argv);
}
RunOutcome Sys::run_input(const std::vector<std::string>& argv, std::string_view input) {
    return side_->run_input(*this, argv, input);
}

void Sys::step(std::string text) { steps_.push_back(std::move(text)); }

std::vector<std::string> Sys::take_steps() {
    std::vector<std::string> out;
    out.swap(steps_);
    return out;
}

std::vector<std::string> Sys::take_unstarted_tools() { return side_->take_unstarted_tools(); }

// ---------------------------------------------------------------- signatures and processes

bool Sys::signed_by_team(const fs::path& path, std::string_view team) const {
    return side_->signed_by_team(*this, path, team);
}
ProcessTable Sys::process_table() const { return side_->process_table(*this); }
std::optional<std::string> Sys::process_args(std::uint32_t pid) const { return side_->process_args(*this, pid); }

Result<fs::path, Fail> Sys::process_exe(std::uint32_t pid) const {
    // A pid beyond pid_t's range names no process (and must not wrap).
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        return unexpected(fail_error_only("process_exe", ESRCH));
    return side_->process_exe(pid);
}

bool Sys::signal_process(std::uint32_t pid, bool force) { return side_->signal_process(*this, pid, force); }
bool Sys::process_alive(std::uint32_t pid) const { return side_->process_alive(*this, pid); }

// ---------------------------------------------------------------- groups

std::optional<std::uint32_t> Sys::disk_gid(const fs::path& path) const { return side_->disk_gid(*this, path); }
std::optional<std::uint32_t> Sys::file_group(const fs::path& path) const { return side_->file_group(*this, path); }
Result<void, Fail> Sys::set_group(const fs::path& path, std::uint32_t gid) { return side_->set_group(*this, path, gid); }
std::optional<std::uint32_t> Sys::group_gid(std::string_view name) const { return side_->group_gid(*this, name); }
Result<std::uint32_t, Fail> Sys::create_group(std::string_view id, std::string_view name) {
    return side_->create_group(*this, id, name);
}
void Sys::delete_group(std::string_view name) { side_->delete_group(*this, name); }

// ---------------------------------------------------------------- pf

Result<void, Fail> Sys::pf_load_anchor(std::string_view anchor, const fs::path& file) {
    return side_->pf_load_anchor(*this, anchor, file);
}
void Sys::pf_flush_anchor(std::string_view anchor) { side_->pf_flush_anchor(*this, anchor); }
std::optional<std::string> Sys::pf_anchor_rules(std::string_view anchor) { return side_->pf_anchor_rules(*this, anchor); }
std::optional<std::string> Sys::pf_print_file(std::string_view anchor, const fs::path& file) {
    return side_->pf_print_file(*this, anchor, file);
}
bool Sys::pf_is_enabled() { return side_->pf_is_enabled(*this); }
Result<std::optional<std::string>, Fail> Sys::pf_take_reference() { return side_->pf_take_reference(*this); }
PfRelease Sys::pf_release_reference(std::string_view token) { return side_->pf_release_reference(*this, token); }
std::optional<std::string> Sys::pf_check_log() const { return side_->pf_check_log(); }
bool Sys::pf_main_references(std::string_view anchor) { return side_->pf_main_references(*this, anchor); }
Result<void, Fail> Sys::pf_conf_vet(const fs::path& conf, std::string_view current, std::string_view next,
                                    const fs::path& first_copy) {
    return side_->pf_conf_vet(*this, conf, current, next, first_copy);
}
bool Sys::pf_conf_reload(const fs::path& conf) { return side_->pf_conf_reload(*this, conf); }

// ---------------------------------------------------------------- the install, its job and its programs

Result<void, Fail> Sys::verify_changes(const std::function<Result<void, Fail>()>& check) const {
    return side_->verify_changes(check);
}
Result<void, Fail> Sys::write_ahead(const std::function<Result<void, Fail>()>& write) {
    return side_->write_ahead(write);
}
void Sys::clear_quarantine(const fs::path& path) { side_->clear_quarantine(*this, path); }
bool Sys::owned_by_root(const fs::path& path, std::optional<std::uint32_t> group) const {
    return side_->owned_by_root(*this, path, group);
}
bool Sys::launchd_job_loaded(std::string_view label, const fs::path& plist) {
    return side_->launchd_job_loaded(*this, label, plist);
}
void Sys::note_launchd_job(std::string_view label, bool loaded) { side_->note_launchd_job(label, loaded); }
void Sys::bootout_own_job(std::string_view label) { side_->bootout_own_job(*this, label); }
fs::path Sys::program(const fs::path& installed, const std::vector<fs::path>& stand_ins) const {
    return side_->program(*this, installed, stand_ins);
}
bool Sys::program_trusted(const fs::path& on_disk) const { return side_->program_trusted(on_disk); }
Result<void, Fail> Sys::require_root() const { return side_->require_root(); }
bool Sys::port_free(std::uint16_t port) const { return side_->port_free(port); }

}  // namespace vorlo
