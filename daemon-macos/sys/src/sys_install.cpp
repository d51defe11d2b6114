// What the install, its wrap tools and the daemon's launchd job need of the
// machine, per mode: the quarantine mark, root ownership, whether the job is
// loaded, running as root and a free engine port.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/supervisor.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

Result<void, Fail> Sys::verify_changes(const std::function<Result<void, Fail>()>& check) const {
    if (plan_) return {};
    return check();
}

bool Sys::plans_only() const { return plan_; }

void Sys::clear_quarantine(const fs::path& path) {
    // A plan still lists the command; a fixture root has nothing to clear.
    if (store_ && !plan_) return;
    (void)run({"/usr/bin/xattr", "-d", "com.apple.quarantine", path.string()});
}

bool Sys::owned_by_root(const fs::path& path, std::optional<std::uint32_t> group) const {
    if (store_) {
        const std::string want = group ? "root:" + std::to_string(*group) : "root:wheel";
        return store_->ledger_owner(path) == want;
    }
    struct stat st {};
    if (::lstat(this->fs(path).c_str(), &st) != 0) return false;
    if (st.st_uid != 0) return false;
    return !group || st.st_gid == *group;
}

bool Sys::launchd_job_loaded(std::string_view label, const fs::path& plist) {
    if (store_) return store_->has(fixture_key::launchd(label)) && exists(plist);
    return run({"/bin/launchctl", "print", "system/" + std::string(label)}).ok;
}

void Sys::note_launchd_job(std::string_view label, bool loaded) {
    // The store is read-only in a plan.
    if (!store_) return;
    if (loaded) {
        store_->set(fixture_key::launchd(label), "");
    } else {
        store_->clear(fixture_key::launchd(label));
    }
}

void Sys::bootout_own_job(std::string_view label) {
    if (store_ && !plan_) return;
    (void)run({"/bin/launchctl", "bootout", "system/" + std::string(label)});
}

Result<void, Fail> Sys::require_root() const {
    if (plan_ || store_ || ::geteuid() == 0) return {};
    return unexpected(Fail("RUN_AS_ROOT_REQUIRED", "the real system is changed only by the root daemon"));
}

bool Sys::port_free(std::uint16_t port) const {
    if (store_) return !store_->has(fixture_key::port_taken(port));
    if (plan_) return true;
    return supervisor::port_bindable(port);
}

}  // namespace vorlo
