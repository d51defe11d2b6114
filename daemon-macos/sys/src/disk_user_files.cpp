// The protected user's own files on a disk, read by root: reached without
// links, checked on the handle that is read.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "disk_side.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using sys_detail::kNoFollowOpen;

Result<std::string, Fail> DiskSide::read_user_file(const Sys& s, const path& p, std::uint64_t max_bytes) const {
    VORLO_TRY(sys_detail::Parent parent, sys_detail::open_parent(s, p, "USER_FILE_UNREADABLE"));
    const int dir = parent.dir.get();
    const char* leaf = parent.leaf.c_str();
    struct stat st {};
    // Looking before opening lets a link or other special file be reported as not regular, not as
    // a failed open.
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(fail_error("USER_FILE_UNREADABLE", p, errno));
    // Run twice, on the name and then on the handle. The limit is inclusive: with max_bytes 4096,
    // a file of 4096 bytes passes and one of 4097 is refused.
    auto check = [&](const struct stat& got) -> std::optional<Fail> {
        if (!S_ISREG(got.st_mode)) return fail_path("USER_FILE_NOT_REGULAR", p);
        const auto uid = static_cast<std::uint32_t>(got.st_uid);
        // Root's own files are accepted here, unlike in open_user_file.
        if (!owner_accepted(s, uid, true)) return fail_owner("USER_FILE_OWNER_UNEXPECTED", p, uid);
        if (static_cast<std::uint64_t>(got.st_size) > max_bytes) return fail_path("USER_FILE_TOO_LARGE", p);
        return std::nullopt;
    };
    if (auto f = check(st)) return unexpected(std::move(*f));
    // Read through a handle opened without following links, and check that
    // it is the file just inspected, so the name cannot be swapped between.
    os::Fd fd(::openat(dir, leaf, kNoFollowOpen));
    if (!fd) return unexpected(fail_error("USER_FILE_UNREADABLE", p, errno));
    struct stat hst {};
    if (::fstat(fd.get(), &hst) != 0) return unexpected(fail_error("USER_FILE_UNREADABLE", p, errno));
    // Device and inode together identify a file; a difference means the name was pointed elsewhere
    // between the two looks.
    if (hst.st_dev != st.st_dev || hst.st_ino != st.st_ino) return unexpected(fail_path("USER_FILE_NOT_REGULAR", p));
    // The same inode may still have changed owner or grown since the first look.
    if (auto f = check(hst)) return unexpected(std::move(*f));
    std::string out;
    // The file can grow even after the second check, so the read carries the limit too, and EFBIG
    // gives the same error as the size check.
    if (!sys_detail::read_regular(fd.get(), max_bytes, out)) {
        if (errno == EFBIG) return unexpected(fail_path("USER_FILE_TOO_LARGE", p));
        return unexpected(fail_error("USER_FILE_UNREADABLE", p, errno));
    }
    return out;
}

Result<OpenedFile, Fail> DiskSide::open_user_file(const Sys& s, const path& p) const {
    VORLO_TRY(os::Fd fd, sys_detail::open_guarded(s, p, kNoFollowOpen, "USER_FILE_UNREADABLE", false));
    struct stat st {};
    // Type and owner are judged on the very handle the caller receives, so a later swap of the
    // name changes nothing.
    if (::fstat(fd.get(), &st) != 0) return unexpected(fail_error("USER_FILE_UNREADABLE", p, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_path("USER_FILE_NOT_REGULAR", p));
    const auto uid = static_cast<std::uint32_t>(st.st_uid);
    if (!owner_accepted(s, uid, false)) return unexpected(fail_owner("USER_FILE_OWNER_UNEXPECTED", p, uid));
    // The caller takes over the descriptor. No size limit is applied here, and the size is only
    // that of the fstat moment, so a reader must set its own bound.
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace vorlo
