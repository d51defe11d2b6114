#include "os/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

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

Result<Fd, Fail> create_file_at(int dir, const std::filesystem::path& name, mode_t mode) {
    for (;;) {
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return unexpected(last_error("openat"));
    }
}

bool is_link_at(int dir, const std::filesystem::path& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<Fd, Fail> open_dir_below(int base, const std::filesystem::path& rel, bool create,
                                 std::filesystem::path* failed_at) {
    std::filesystem::path walked;
    auto failed = [&](Fail e) -> Result<Fd, Fail> {
        if (failed_at) *failed_at = walked;
        return unexpected(std::move(e));
    };
    Fd cur(open_at(base, "."));
    if (!cur) return failed(last_error("openat"));
    for (const auto& comp : rel) {
        if (comp.empty() || comp == ".") continue;
        walked /= comp;
        if (comp == "..") return failed(fail_error_only("openat", EINVAL));
        Fd next(open_at(cur.get(), comp.c_str()));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), comp.c_str(), 0777) != 0 && errno != EEXIST)
                return failed(last_error("mkdirat"));
            next = Fd(open_at(cur.get(), comp.c_str()));
        }
        if (!next) {
            // O_NOFOLLOW answers ENOTDIR, not ELOOP, for a link when
            // O_DIRECTORY is given too on some systems.
            const int e = errno;
            return failed(fail_error_only("openat", is_link_at(cur.get(), comp) ? ELOOP : e));
        }
        cur = std::move(next);
    }
    return cur;
}

Result<std::vector<std::string>, Fail> list_dir(int dir) {
    // fdopendir takes over the descriptor it is given, and reads from the
    // shared offset: a fresh open of "." gives it its own.
    Fd copy(open_at(dir, "."));
    if (!copy) return unexpected(last_error("openat"));
    DIR* d = ::fdopendir(copy.get());
    if (!d) return unexpected(last_error("fdopendir"));
    copy.release();
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return unexpected(fail_error_only("readdir", err));
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::vector<std::string>, Fail> folder_names(const std::filesystem::path& dir, bool follow_link) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd = -1;
    do {
        fd = ::open(dir.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(last_error("open"));
    Fd held(fd);
    return list_dir(held.get());
}

}  // namespace vorlo::os
