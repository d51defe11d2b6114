// Removals on a disk through Sys: a link is removed itself, never followed,
// and a tree is taken apart through folder handles.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "disk_side.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

// Removes everything inside an open folder; false with errno set.
bool empty_folder(int dirfd) {
    // The names are gathered and the stream closed before anything is removed, so deletions cannot
    // disturb the listing and no stream stays open during the recursion.
    std::vector<std::string> names;
    {
        // closedir closes the descriptor given to fdopendir, so the listing gets its own, opened
        // through "."; dirfd stays open for the calls below.
        int copy = ::openat(dirfd, ".", sys_detail::kDirOpen);
        if (copy < 0) return false;
        DIR* d = ::fdopendir(copy);
        if (!d) {
            ::close(copy);
            return false;
        }
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(std::move(n));
        }
        ::closedir(d);
    }
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is already what we want, so it is skipped.
            if (errno == ENOENT) continue;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            // If the folder was swapped for a link after fstatat, this open fails instead of
            // emptying the link's target.
            os::Fd child(::openat(dirfd, n.c_str(), sys_detail::kDirOpen | O_NOFOLLOW));
            // Contents go first because AT_REMOVEDIR takes only an empty folder; each level of
            // nesting holds one more descriptor meanwhile.
            if (!child || !empty_folder(child.get())) return false;
            if (::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR) != 0) return false;
        } else if (::unlinkat(dirfd, n.c_str(), 0) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<void, Fail> DiskSide::remove_file(Sys& s, const path& p) {
    // Nothing there counts as success. exists uses lstat, so a dangling link is still found and
    // removed.
    if (!exists(s, p)) return {};
    VORLO_TRY(sys_detail::Parent parent, sys_detail::open_parent(s, p, "REMOVE_FAILED"));
    if (::unlinkat(parent.dir.get(), parent.leaf.c_str(), 0) != 0)
        return unexpected(fail_error("REMOVE_FAILED", p, errno));
    return {};
}

Result<void, Fail> DiskSide::remove_tree(Sys& s, const path& p) {
    struct stat st {};
    // Checked before open_parent, so that a missing parent folder is not reported as a failure.
    if (::lstat(this->fs(p).c_str(), &st) != 0) return {};
    VORLO_TRY(sys_detail::Parent parent, sys_detail::open_parent(s, p, "REMOVE_FAILED"));
    const int dir = parent.dir.get();
    const char* leaf = parent.leaf.c_str();
    // Looked up again through the parent's handle, since this result decides between taking a tree
    // apart and a single unlink.
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(fail_error("REMOVE_FAILED", p, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        os::Fd top(::openat(dir, leaf, sys_detail::kDirOpen | O_NOFOLLOW));
        // A failure midway leaves the tree partly removed; a repeated call goes on with what is
        // left.
        if (!top || !empty_folder(top.get()) || ::unlinkat(dir, leaf, AT_REMOVEDIR) != 0)
            return unexpected(fail_error("REMOVE_FAILED", p, errno));
        return {};
    }
    if (::unlinkat(dir, leaf, 0) != 0) return unexpected(fail_error("REMOVE_FAILED", p, errno));
    return {};
}

}  // namespace vorlo
