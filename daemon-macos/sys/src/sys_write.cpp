// Whole-file writes through a temporary sibling and a rename.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys_inside.hpp"
#include "os/files.hpp"
#include "os/io.hpp"
#include "sys_io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

Result<void, Fail> Sys::write_atomic(const fs::path& path, std::string_view bytes, std::uint32_t mode, Owner owner) {
    if (plan_) {
        step("write " + path_text(path) + " (" + sys::mode_text(mode) + " " + owner_text(owner) + ")");
        return {};
    }
    VORLO_TRY(sys_detail::Parent parent, sys_detail::open_parent(*this, path, "WRITE_FAILED"));
    const fs::path& name = parent.leaf;
    if (sys_detail::is_link_at(parent.dir.get(), name)) return unexpected(fail_path("PATH_UNSAFE_SYMLINK", path));

    // The name every temporary gets, which the start-up sweep knows.
    const std::string tmp = os::temp_leaf(name.native());
    os::Fd file(::openat(parent.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return unexpected(fail_error("WRITE_FAILED", path, errno));

    auto fail_and_clean = [&](Fail f) -> Result<void, Fail> {
        file.reset();
        ::unlinkat(parent.dir.get(), tmp.c_str(), 0);
        return unexpected(std::move(f));
    };
    if (auto w = os::write_all(file.get(), bytes); !w) return fail_and_clean(fail_error("WRITE_FAILED", path, w.error().err));
    if (::fsync(file.get()) != 0) return fail_and_clean(fail_error("WRITE_FAILED", path, errno));
    // Owner and mode through the handle: the folder may be writable by
    // someone who could swap the temporary name for a link.
    if (auto r = SysInside::own(*this, file.get(), path, owner); !r) return fail_and_clean(r.error());
    if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0)
        return fail_and_clean(fail_error("WRITE_FAILED", path, errno));
    if (::renameat(parent.dir.get(), tmp.c_str(), parent.dir.get(), name.c_str()) != 0)
        return fail_and_clean(fail_error("WRITE_FAILED", path, errno));
    return {};
}

Result<void, Fail> Sys::install_file(const fs::path& source, const fs::path& target, std::uint32_t mode,
                                     Owner owner) {
    auto bytes = sys_detail::read_whole(source);
    if (!bytes) return unexpected(fail_error("PAYLOAD_READ_FAILED", source, bytes.error().err));
    return write_atomic(target, *bytes, mode, owner);
}

}  // namespace vorlo
