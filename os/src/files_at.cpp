#include "os/files_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "base/fail.hpp"
#include "os/dir_walk.hpp"
#include "os/files.hpp"
#include "os/io.hpp"

namespace vorlo::os {

namespace fs = std::filesystem;

Result<fs::path, Fail> path_of(int fd) {
#if defined(F_GETPATH)
    char buf[PATH_MAX];
    if (::fcntl(fd, F_GETPATH, buf) != 0) return unexpected(last_error("fcntl"));
    return fs::path(buf);
#elif defined(__linux__)
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0) return unexpected(last_error("readlink"));
    if (static_cast<std::size_t>(n) >= sizeof buf) return unexpected(fail_error_only("readlink", ENAMETOOLONG));
    return fs::path(std::string(buf, static_cast<std::size_t>(n)));
#else
    (void)fd;
    return unexpected(fail_error_only("path_of", ENOTSUP));
#endif
}

namespace {

Result<void, Fail> fill_at(int dir, Fd fd, const std::string& tmp, const std::string& name, std::string_view bytes,
                        mode_t mode) {
    VORLO_TRY_VOID(write_all(fd.get(), bytes));
    VORLO_TRY_VOID(sync_file(fd.get()));
    if (::fchmod(fd.get(), mode) != 0) return unexpected(last_error("fchmod"));
    if (::close(fd.release()) != 0) return unexpected(last_error("close"));
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return unexpected(last_error("renameat"));
    return {};
}

}  // namespace

Result<void, Fail> write_file_at(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
    std::string tmp;
    Fd fd;
    for (int attempt = 0;; ++attempt) {
        tmp = temp_leaf(name);
        auto created = create_file_at(dir, tmp, 0600);
        if (created) {
            fd = std::move(*created);
            break;
        }
        if (created.error().err != EEXIST || attempt >= 100) return unexpected(created.error());
    }
    if (auto done = fill_at(dir, std::move(fd), tmp, name, bytes, mode); !done) {
        const int saved = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        errno = saved;
        return done;
    }
    while (::fsync(dir) != 0) {
        if (errno != EINTR) return unexpected(last_error("fsync"));
    }
    return {};
}

Result<std::string, Fail> read_link_at(int dir, const std::string& name) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
        if (n < 0) return unexpected(last_error("readlinkat"));
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= (1u << 20)) return unexpected(fail_error_only("readlinkat", ENAMETOOLONG));
        buf.resize(buf.size() * 4);
    }
}

Result<void, Fail> remove_at(int dir, const std::string& name, bool folder) {
    if (::unlinkat(dir, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return unexpected(last_error("unlinkat"));
    return {};
}

Result<void, Fail> remove_tree_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(last_error("fstatat"));
    }
    if (S_ISDIR(st.st_mode)) {
        auto below = open_dir_below(dir, name);
        if (!below) {
            // Swapped for something else since its status was read: taken
            // as that, a single entry.
            if (below.error().err != ELOOP && below.error().err != ENOTDIR) {
                if (below.error().err == ENOENT) return {};
                return unexpected(below.error());
            }
        } else {
            auto names = VORLO_TRY(list_dir(below->get()));
            for (const auto& n : names) VORLO_TRY_VOID(remove_tree_at(below->get(), n));
            below->reset();
            return remove_at(dir, name, true);
        }
    }
    return remove_at(dir, name);
}

}  // namespace vorlo::os
