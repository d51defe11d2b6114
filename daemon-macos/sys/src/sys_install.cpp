// What the wrap tools and the daemon's launchd job need of the machine, per
// mode: the quarantine mark, root ownership, and whether the job is loaded.
#include <sys/stat.h>

#include <string>

#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

namespace fs = std::filesystem;

bool Sys::changes_persist() const { return !dry_run_; }

void Sys::clear_quarantine(const fs::path& path) const {
    // A plan still lists the command; a fixture root has nothing to clear.
    if (root_ && !dry_run_) return;
    (void)run({"/usr/bin/xattr", "-d", "com.apple.quarantine", path.string()});
}

bool Sys::owned_by_root(const fs::path& path, std::optional<std::uint32_t> group) const {
    if (root_) {
        const std::string want = group ? "root:" + std::to_string(*group) : "root:wheel";
        return ledger_owner(path) == want;
    }
    struct stat st {};
    if (::lstat(this->fs(path).c_str(), &st) != 0) return false;
    if (st.st_uid != 0) return false;
    return !group || st.st_gid == *group;
}

bool Sys::launchd_job_loaded(std::string_view label, const fs::path& plist) const {
    if (root_) return fixture_has(fixture_key::launchd(label)) && exists(plist);
    return run({"/bin/launchctl", "print", "system/" + std::string(label)}).ok;
}

void Sys::note_launchd_job(std::string_view label, bool loaded) const {
    // fixture_set and fixture_clear do nothing in a plan or without a root.
    if (loaded) {
        fixture_set(fixture_key::launchd(label), "");
    } else {
        fixture_clear(fixture_key::launchd(label));
    }
}

}  // namespace vorlo
