// The machine side's owners, groups, marks and modes: every change below a
// trusted folder acts on a handle reached without links, checked before it
// changes anything, since the user can swap the file for a link to any other
// at any moment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "machine_side.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using sys_detail::kNoFollowOpen;

namespace {

bool uid_allowed(const std::vector<std::uint32_t>& allowed, std::uint32_t uid) {
    return std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

}  // namespace

Result<void, Fail> MachineSide::own(const Sys& s, int fd, const path& real, Owner owner) const {
    uid_t uid = 0;
    gid_t gid = 0;
    switch (owner.kind) {
        case Owner::Kind::RootWheel: break;
        case Owner::Kind::RootGroup: gid = static_cast<gid_t>(owner.group); break;
        case Owner::Kind::User:
            uid = static_cast<uid_t>(s.uid());
            gid = static_cast<gid_t>(s.gid());
            break;
    }
    if (::fchown(fd, uid, gid) != 0) return unexpected(fail_error("OWNERSHIP_FAILED", real, errno));
    return {};
}

bool MachineSide::owner_accepted(const Sys& s, std::uint32_t uid, bool root_too) const {
    return uid == s.uid() || (root_too && uid == 0);
}

Result<std::uint32_t, Fail> MachineSide::mark_file(Sys& s, const path& p, std::uint32_t gid,
                                                   const std::vector<std::uint32_t>& allowed_uids) {
    VORLO_TRY(os::Fd fd, sys_detail::open_guarded(s, p, kNoFollowOpen, "MARK_OPEN_FAILED", false));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(fail_error("MARK_STAT_FAILED", p, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_path("PATH_NOT_REGULAR", p));
    const auto owner_uid = static_cast<std::uint32_t>(st.st_uid);
    if (!uid_allowed(allowed_uids, owner_uid)) return unexpected(fail_owner("PATH_OWNER_UNEXPECTED", p, owner_uid));
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        return unexpected(fail_error("CHGRP_FAILED", p, errno));
    // The bits read before the group change: a chown may clear setuid.
    if (::fchmod(fd.get(), static_cast<mode_t>((st.st_mode & 07777) | 02000)) != 0)
        return unexpected(fail_error("CHMOD_FAILED", p, errno));
    return static_cast<std::uint32_t>(st.st_gid);
}

Result<bool, Fail> MachineSide::unmark_file(Sys& s, const path& p, std::uint32_t gid, std::uint32_t restore_gid,
                                            const std::vector<std::uint32_t>& allowed_uids) {
    auto opened = sys_detail::open_guarded(s, p, kNoFollowOpen, "MARK_OPEN_FAILED", false);
    if (!opened) return false;
    const os::Fd& fd = *opened;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint32_t>(st.st_gid) != gid)
        return false;
    if (!uid_allowed(allowed_uids, static_cast<std::uint32_t>(st.st_uid))) return false;
    // Group first, then the bits read before: a chown may clear setuid.
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(restore_gid)) != 0)
        return unexpected(fail_error("CHGRP_FAILED", p, errno));
    if (::fchmod(fd.get(), static_cast<mode_t>(st.st_mode & 07777 & ~02000u)) != 0)
        return unexpected(fail_error("CHMOD_FAILED", p, errno));
    return true;
}

void MachineSide::regroup_in_plan(Sys& s, const path& p, std::uint32_t restore_gid) {
    (void)s.set_group(p, restore_gid);
}

bool MachineSide::chmod_link_755(Sys& s, const path& p) {
#if defined(__APPLE__)
    // The link itself through a handle (O_SYMLINK), never a path that a
    // swapped link or folder would lead to another file.
    auto opened = sys_detail::open_guarded(s, p, O_RDONLY | O_SYMLINK | O_NONBLOCK | O_CLOEXEC, "CHMOD_FAILED", false);
    if (!opened) return false;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::fchmod(opened->get(), 0755) == 0;
#else
    (void)s;
    (void)p;
    return false;  // links have no mode of their own here
#endif
}

Result<void, Fail> MachineSide::chmod_user_file(Sys& s, const path& p, std::uint32_t mode) {
    VORLO_TRY(os::Fd fd, sys_detail::open_guarded(s, p, kNoFollowOpen, "USER_FILE_UNREADABLE", false));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(fail_error("USER_FILE_UNREADABLE", p, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_path("PATH_NOT_REGULAR", p));
    const auto uid = static_cast<std::uint32_t>(st.st_uid);
    if (uid != s.uid()) return unexpected(fail_owner("USER_FILE_OWNER_UNEXPECTED", p, uid));
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return unexpected(fail_error("CHMOD_FAILED", p, errno));
    return {};
}

std::optional<std::uint32_t> MachineSide::file_group(const Sys& s, const path& p) const { return disk_gid(s, p); }

Result<void, Fail> MachineSide::set_group(Sys& s, const path& p, std::uint32_t gid) {
    const auto keep_uid = static_cast<uid_t>(-1);
    const auto g = static_cast<gid_t>(gid);
    return sys_detail::change_at(
        s, p, "CHGRP_FAILED", [&](int dir, const char* leaf) { return ::fchownat(dir, leaf, keep_uid, g, 0); },
        [&](int fd) { return ::fchown(fd, keep_uid, g); });
}

}  // namespace vorlo
