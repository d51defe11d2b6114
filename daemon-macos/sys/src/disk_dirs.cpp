// Folders on a disk through Sys: made from the topmost missing one down,
// owned and moded through their handles.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "disk_side.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using sys_detail::kDirOpen;

namespace {

// The folder that holds a path: "/a/b/" and "/a/./b" are both in "/a", so
// that no ancestor is made twice under two spellings.
fs::path parent_of(const fs::path& p) {
    return sys_detail::without_trailing(sys_detail::without_trailing(p).parent_path());
}

// A folder made on the way to another: 0755, root:wheel.
Result<void, Fail> settle_intermediate(const Sys& s, const DiskSide& d, int fd, const fs::path& real) {
    if (::fchmod(fd, 0755) != 0) return unexpected(fail_error_only("MKDIR_FAILED", errno));
    return d.own(s, fd, real, Owner::root_wheel());
}

// Creates the missing folders from the topmost down to the path; all but a
// missing target (is_target) get 0755 and root:wheel. For paths outside the
// trusted folders, whose parents only root can change.
Result<void, Fail> make_missing(const Sys& s, const DiskSide& d, const fs::path& path, bool is_target) {
    std::vector<fs::path> missing;
    for (fs::path p = path; !s.exists(p);) {
        missing.push_back(p);
        fs::path parent = parent_of(p);
        if (parent.empty() || parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const fs::path disk = s.fs(*it);
        if (::mkdir(disk.c_str(), 0777) != 0) {
            // Made meanwhile by another (two starts at once): not ours to
            // settle; what it is gets checked on the way to the target.
            if (errno == EEXIST) continue;
            return unexpected(fail_error("MKDIR_FAILED", *it, errno));
        }
        if (is_target && *it == path) continue;
        os::Fd fd(::open(disk.c_str(), kDirOpen | O_NOFOLLOW));
        if (!fd) return unexpected(fail_error("MKDIR_FAILED", *it, errno));
        VORLO_TRY_VOID(settle_intermediate(s, d, fd.get(), *it));
    }
    return {};
}

// Why the target folder, opened without following a link, could not be
// opened: a link or anything but a folder in its place is refused as
// unsafe; any other failure (out of descriptors, no access) is what it is.
Fail target_failure(const Sys& s, const fs::path& path, int err) {
    struct stat st {};
    if (!sys_detail::out_of_descriptors(err) && ::lstat(s.fs(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return fail_path("PATH_UNSAFE_SYMLINK", path);
    return fail_error("MKDIR_FAILED", path, err);
}

// Why an openat of one component without following links failed.
Fail component_failure(int dirfd, const fs::path& comp, int err, const fs::path& target, const fs::path& comp_real,
                       const fs::path& child_real, bool is_target) {
    struct stat st {};
    if (!sys_detail::out_of_descriptors(err) && ::fstatat(dirfd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return fail_path("PATH_UNSAFE_SYMLINK", target);
        if (!S_ISDIR(st.st_mode)) {
            if (is_target) return fail_path("PATH_UNSAFE_SYMLINK", target);
            return fail_error("MKDIR_FAILED", child_real, ENOTDIR);
        }
    }
    return fail_error("MKDIR_FAILED", comp_real, err);
}

// A folder below a trusted folder: created and checked through handles from
// it down, a link at any component refused.
Result<void, Fail> ensure_trusted_dir(const Sys& s, const DiskSide& d, const fs::path& path, std::uint32_t mode,
                                      Owner owner, const sys_detail::Trusted& t) {
    os::Fd cur(::open(s.fs(t.base).c_str(), kDirOpen));
    if (!cur && errno == ENOENT) {
        // A missing home and its missing parents are made like any other
        // intermediate folder (0755, root:wheel).
        VORLO_TRY_VOID(make_missing(s, d, t.base, false));
        cur = os::Fd(::open(s.fs(t.base).c_str(), kDirOpen));
    }
    if (!cur) return unexpected(fail_error("MKDIR_FAILED", t.base, errno));
    std::vector<fs::path> comps(t.rel.begin(), t.rel.end());
    fs::path real = t.base;
    for (size_t k = 0; k < comps.size(); ++k) {
        const bool is_target = k + 1 == comps.size();
        real /= comps[k];
        const fs::path child = is_target ? real : real / comps[k + 1];
        bool created = false;
        os::Fd next(::openat(cur.get(), comps[k].c_str(), kDirOpen | O_NOFOLLOW));
        if (!next && errno == ENOENT) {
            if (::mkdirat(cur.get(), comps[k].c_str(), 0777) == 0)
                created = true;
            else if (errno != EEXIST)
                return unexpected(fail_error("MKDIR_FAILED", real, errno));
            next = os::Fd(::openat(cur.get(), comps[k].c_str(), kDirOpen | O_NOFOLLOW));
        }
        if (!next) return unexpected(component_failure(cur.get(), comps[k], errno, path, real, child, is_target));
        if (created && !is_target) VORLO_TRY_VOID(settle_intermediate(s, d, next.get(), real));
        cur = std::move(next);
    }
    VORLO_TRY_VOID(d.own(s, cur.get(), path, owner));
    if (::fchmod(cur.get(), static_cast<mode_t>(mode)) != 0) return unexpected(fail_error_only("MKDIR_FAILED", errno));
    return {};
}

}  // namespace

Result<void, Fail> DiskSide::ensure_dir(Sys& s, const path& given, std::uint32_t mode, Owner owner) {
    // "/a/link/" would name the link's target; "/a/link" is checked as itself.
    const fs::path p = sys_detail::without_trailing(given);
    if (refuses(p)) return unexpected(fail_error("MKDIR_FAILED", p, EINVAL));
    if (auto t = sys_detail::trusted_base(s, p)) return ensure_trusted_dir(s, *this, p, mode, owner, *t);

    VORLO_TRY_VOID(make_missing(s, *this, p, true));
    // The target itself, opened without following a link: a link in its
    // place is refused and left alone.
    os::Fd fd(::open(this->fs(p).c_str(), kDirOpen | O_NOFOLLOW));
    if (!fd) return unexpected(target_failure(s, p, errno));
    VORLO_TRY_VOID(own(s, fd.get(), p, owner));
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return unexpected(fail_error_only("MKDIR_FAILED", errno));
    return {};
}

void DiskSide::remove_dir_if_empty(Sys& s, const path& p) {
    auto parent = sys_detail::walk_parent(s, p);
    if (parent) ::unlinkat(parent->dir.get(), parent->leaf.c_str(), AT_REMOVEDIR);
}

}  // namespace vorlo
