#include "os/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorlo::os {

namespace {

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int open_at(int dir, const char* name) {
    for (;;) {
        int fd = ::openat(dir, name, kDirOpen);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

bool is_link_at(int dir, const std::filesystem::path& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<Fd, Error> open_dir_below(int base, const std::filesystem::path& rel, bool create) {
    Fd cur(open_at(base, "."));
    if (!cur) return unexpected(Error::last("openat"));
    for (const auto& comp : rel) {
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") return unexpected(Error{EINVAL, "openat"});
        Fd next(open_at(cur.get(), comp.c_str()));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), comp.c_str(), 0777) != 0 && errno != EEXIST)
                return unexpected(Error::last("mkdirat"));
            next = Fd(open_at(cur.get(), comp.c_str()));
        }
        if (!next) {
            // O_NOFOLLOW answers ENOTDIR, not ELOOP, for a link when
            // O_DIRECTORY is given too on some systems.
            const int e = errno;
            return unexpected(Error{is_link_at(cur.get(), comp) ? ELOOP : e, "openat"});
        }
        cur = std::move(next);
    }
    return cur;
}

Result<std::vector<std::string>, Error> folder_names(const std::filesystem::path& dir, bool follow_link) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd = -1;
    do {
        fd = ::open(dir.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(Error::last("open"));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        Error e = Error::last("fdopendir");
        ::close(fd);
        return unexpected(e);
    }
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return unexpected(Error{err, "readdir"});
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace vorlo::os
