// Modes and marks through Sys, and the protected user's own files. Every
// change below a trusted folder acts on a handle reached without links.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/io.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using sys_detail::kNoFollowOpen;

Result<void, Fail> Sys::set_mode(const fs::path& path, std::uint32_t mode) {
    if (plan_) {
        step("chmod " + sys::mode_text(mode) + " " + path_text(path));
        return {};
    }
    VORLO_TRY(sys_detail::Parent parent, sys_detail::open_parent(*this, path, "CHMOD_FAILED"));
    if (!parent.guarded) {
        // Elsewhere the mode is set as named, a final link followed.
        if (::fchmodat(parent.dir.get(), parent.leaf.c_str(), static_cast<mode_t>(mode), 0) != 0)
            return unexpected(fail_error("CHMOD_FAILED", path, errno));
        return {};
    }
    os::Fd fd(::openat(parent.dir.get(), parent.leaf.c_str(), kNoFollowOpen));
    if (!fd) {
        const int e = errno;
        if (sys_detail::failed_on_link(parent.dir.get(), parent.leaf, e))
            return unexpected(fail_path("PATH_UNSAFE_SYMLINK", path));
        return unexpected(fail_error("CHMOD_FAILED", path, e));
    }
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return unexpected(fail_error("CHMOD_FAILED", path, errno));
    return {};
}

Result<std::uint32_t, Fail> Sys::mark_file(const fs::path& path, std::uint32_t gid,
                                           const std::vector<std::uint32_t>& allowed_uids) {
    if (plan_ || store_) {
        // No handle and no owner check: a plan records, fixture mode keeps
        // the group in its side file.
        std::uint32_t previous = file_group(path).value_or(0);
        auto m = mode(path);
        VORLO_TRY_VOID(set_group(path, gid));
        VORLO_TRY_VOID(set_mode(path, m ? (*m | 02000) : 02755));
        return previous;
    }
    VORLO_TRY(os::Fd fd, sys_detail::open_guarded(*this, path, kNoFollowOpen, "MARK_OPEN_FAILED", false));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(fail_error("MARK_STAT_FAILED", path, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_path("PATH_NOT_REGULAR", path));
    const auto owner_uid = static_cast<std::uint32_t>(st.st_uid);
    if (std::find(allowed_uids.begin(), allowed_uids.end(), owner_uid) == allowed_uids.end())
        return unexpected(fail_owner("PATH_OWNER_UNEXPECTED", path, owner_uid));
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        return unexpected(fail_error("CHGRP_FAILED", path, errno));
    // The bits read before the group change: a chown may clear setuid.
    if (::fchmod(fd.get(), static_cast<mode_t>((st.st_mode & 07777) | 02000)) != 0)
        return unexpected(fail_error("CHMOD_FAILED", path, errno));
    return static_cast<std::uint32_t>(st.st_gid);
}

Result<bool, Fail> Sys::unmark_file(const fs::path& path, std::uint32_t gid, std::uint32_t restore_gid,
                                    const std::vector<std::uint32_t>& allowed_uids) {
    if (plan_ || store_) {
        auto m = mode(path);
        VORLO_TRY_VOID(set_mode(path, m ? (*m & ~02000u) : 0755));
        if (!store_) {
            VORLO_TRY_VOID(set_group(path, restore_gid));
        } else if (!plan_) {
            // The recorded group goes; a failure is of no matter.
            fs::path side = path;
            side += kFixtureGidSuffix;
            if (auto parent = sys_detail::walk_parent(*this, side))
                ::unlinkat(parent->dir.get(), parent->leaf.c_str(), 0);
        }
        return true;
    }
    // One handle, reached without links, checked before anything changes: the
    // user can swap the file for a link to any other file at any moment.
    auto opened = sys_detail::open_guarded(*this, path, kNoFollowOpen, "MARK_OPEN_FAILED", false);
    if (!opened) return false;
    const os::Fd& fd = *opened;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint32_t>(st.st_gid) != gid)
        return false;
    const auto owner_uid = static_cast<std::uint32_t>(st.st_uid);
    if (std::find(allowed_uids.begin(), allowed_uids.end(), owner_uid) == allowed_uids.end()) return false;
    // Group first, then the bits read before: a chown may clear setuid.
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(restore_gid)) != 0)
        return unexpected(fail_error("CHGRP_FAILED", path, errno));
    if (::fchmod(fd.get(), static_cast<mode_t>(st.st_mode & 07777 & ~02000u)) != 0)
        return unexpected(fail_error("CHMOD_FAILED", path, errno));
    return true;
}

bool Sys::chmod_link_755(const fs::path& path) {
    if (plan_) {
        step("chmod -h 755 " + path_text(path));
        return true;
    }
    if (store_) {
        // The link's mode goes into its side file, which `mode` reads.
        if (!is_symlink(path)) return false;
        fs::path side = path;
        side += kFixtureLinkModeSuffix;
        auto parent = sys_detail::walk_parent(*this, side);
        if (!parent) return false;
        os::Fd fd(::openat(parent->dir.get(), parent->leaf.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        return fd && os::write_all(fd.get(), "0755");
    }
#if defined(__APPLE__)
    // The link itself through a handle (O_SYMLINK), never a path that a
    // swapped link or folder would lead to another file.
    auto opened = sys_detail::open_guarded(*this, path, O_RDONLY | O_SYMLINK | O_NONBLOCK | O_CLOEXEC,
                                           "CHMOD_FAILED", false);
    if (!opened) return false;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::fchmod(opened->get(), 0755) == 0;
#else
    (void)path;
    return false;  // links have no mode of their own here
#endif
}

// ---------------------------------------------------------------- the user's files

Result<std::string, Fail> Sys::read_user_file(const fs::path& path, std::uint64_t max_bytes) const {
    VORLO_TRY(sys_detail::Parent parent, sys_detail::open_parent(*this, path, "USER_FILE_UNREADABLE"));
    const int dir = parent.dir.get();
    const char* leaf = parent.leaf.c_str();
    struct stat st {};
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    auto check = [&](const struct stat& s) -> std::optional<Fail> {
        if (!S_ISREG(s.st_mode)) return fail_path("USER_FILE_NOT_REGULAR", path);
        const auto uid = static_cast<std::uint32_t>(s.st_uid);
        if (!store_ && uid != 0 && uid != user_.uid) return fail_owner("USER_FILE_OWNER_UNEXPECTED", path, uid);
        if (static_cast<std::uint64_t>(s.st_size) > max_bytes) return fail_path("USER_FILE_TOO_LARGE", path);
        return std::nullopt;
    };
    if (auto f = check(st)) return unexpected(std::move(*f));
    // Read through a handle opened without following links, and check that
    // it is the file just inspected, so the name cannot be swapped between.
    os::Fd fd(::openat(dir, leaf, kNoFollowOpen));
    if (!fd) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    struct stat hst {};
    if (::fstat(fd.get(), &hst) != 0) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    if (hst.st_dev != st.st_dev || hst.st_ino != st.st_ino) return unexpected(fail_path("USER_FILE_NOT_REGULAR", path));
    if (auto f = check(hst)) return unexpected(std::move(*f));
    std::string out;
    if (!sys_detail::read_regular(fd.get(), max_bytes, out)) {
        if (errno == EFBIG) return unexpected(fail_path("USER_FILE_TOO_LARGE", path));
        return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    }
    return out;
}

Result<OpenedFile, Fail> Sys::open_user_file(const fs::path& path) const {
    VORLO_TRY(os::Fd fd, sys_detail::open_guarded(*this, path, kNoFollowOpen, "USER_FILE_UNREADABLE", false));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_path("USER_FILE_NOT_REGULAR", path));
    const auto uid = static_cast<std::uint32_t>(st.st_uid);
    if (!store_ && uid != user_.uid) return unexpected(fail_owner("USER_FILE_OWNER_UNEXPECTED", path, uid));
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<void, Fail> Sys::chmod_user_file(const fs::path& path, std::uint32_t mode) {
    if (plan_ || store_) {
        if (!is_regular_file(path)) return unexpected(fail_path("PATH_NOT_REGULAR", path));
        return set_mode(path, mode);
    }
    VORLO_TRY(os::Fd fd, sys_detail::open_guarded(*this, path, kNoFollowOpen, "USER_FILE_UNREADABLE", false));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_path("PATH_NOT_REGULAR", path));
    const auto uid = static_cast<std::uint32_t>(st.st_uid);
    if (uid != user_.uid) return unexpected(fail_owner("USER_FILE_OWNER_UNEXPECTED", path, uid));
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return unexpected(fail_error("CHMOD_FAILED", path, errno));
    return {};
}

}  // namespace vorlo
