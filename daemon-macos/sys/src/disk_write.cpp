// Writes on a disk through Sys: whole files through a temporary sibling and
// a rename, and modes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "disk_side.hpp"
#include "os/files.hpp"
#include "os/io.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

Result<void, Fail> DiskSide::write_atomic(Sys& s, const path& p, std::string_view bytes, std::uint32_t mode,
                                          Owner owner) {
    VORLO_TRY(sys_detail::Parent parent, sys_detail::open_parent(s, p, "WRITE_FAILED"));
    const fs::path& name = parent.leaf;
    if (sys_detail::is_link_at(parent.dir.get(), name)) return unexpected(fail_path("PATH_UNSAFE_SYMLINK", p));

    // The name every temporary gets, which the start-up sweep knows.
    const std::string tmp = os::temp_leaf(name.native());
    os::Fd file(::openat(parent.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return unexpected(fail_error("WRITE_FAILED", p, errno));

    auto fail_and_clean = [&](Fail f) -> Result<void, Fail> {
        file.reset();
        ::unlinkat(parent.dir.get(), tmp.c_str(), 0);
        return unexpected(std::move(f));
    };
    if (auto w = os::write_all(file.get(), bytes); !w) return fail_and_clean(fail_error("WRITE_FAILED", p, w.error().err));
    if (::fsync(file.get()) != 0) return fail_and_clean(fail_error("WRITE_FAILED", p, errno));
    // Owner and mode through the handle: the folder may be writable by
    // someone who could swap the temporary name for a link.
    if (auto r = own(s, file.get(), p, owner); !r) return fail_and_clean(r.error());
    if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) return fail_and_clean(fail_error("WRITE_FAILED", p, errno));
    if (::renameat(parent.dir.get(), tmp.c_str(), parent.dir.get(), name.c_str()) != 0)
        return fail_and_clean(fail_error("WRITE_FAILED", p, errno));
    return {};
}

Result<void, Fail> DiskSide::set_mode(Sys& s, const path& p, std::uint32_t mode) {
    const auto m = static_cast<mode_t>(mode);
    return sys_detail::change_at(
        s, p, "CHMOD_FAILED", [m](int dir, const char* leaf) { return ::fchmodat(dir, leaf, m, 0); },
        [m](int fd) { return ::fchmod(fd, m); });
}

Result<void, Fail> DiskSide::verify_changes(const std::function<Result<void, Fail>()>& check) const { return check(); }

}  // namespace vorlo
