// The cleanup's two writes: replacing its records atomically, and removing a
// target without ever following a link that someone swapped in after planning.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "clean_fd.hpp"
#include "core/clean_files.hpp"
#include "core/clean_journal.hpp"
#include "os/files.hpp"
#include "os/io.hpp"

namespace vorlo::clean {

namespace fs = std::filesystem;
using clean_detail::errno_text;
using clean_detail::Fd;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<void, CleanError> remove_tree(int parent, const std::string& name, const std::string& rel);

// Removes what is at parent/name; a folder with everything below it.
Result<void, CleanError> remove_entry(int parent, const std::string& name, const std::string& rel) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(CleanError::io(errno_text()));
    }
    if (S_ISDIR(st.st_mode)) return remove_tree(parent, name, rel);
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return unexpected(CleanError::io(errno_text()));
    return {};
}

Result<void, CleanError> remove_tree(int parent, const std::string& name, const std::string& rel) {
    Fd dir(::openat(parent, name.c_str(), kDirFlags));
    if (!dir) {
        // Replaced by a link or a file since its status was read.
        if (errno == ELOOP || errno == ENOTDIR) return unexpected(CleanError::path(rel));
        if (errno == ENOENT) return {};
        return unexpected(CleanError::io(errno_text()));
    }
    // Names first, then removals: what a listing shows of a folder that
    // changes while it is read is unspecified.
    std::vector<std::string> names;
    {
        Fd listing(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
        if (!listing) return unexpected(CleanError::io(errno_text()));
        DIR* d = ::fdopendir(listing.get());
        if (!d) return unexpected(CleanError::io(errno_text()));
        listing.release();
        errno = 0;
        while (const dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        int list_error = errno;
        ::closedir(d);
        if (list_error != 0) return unexpected(CleanError::io(errno_text(list_error)));
    }
    for (const auto& n : names) {
        VORLO_TRY(remove_entry(dir.get(), n, rel + "/" + text::utf8_lossy(n)));
    }
    dir.reset();
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return unexpected(CleanError::io(errno_text()));
    return {};
}

}  // namespace

int sync_to_storage(int fd) {
    auto synced = os::sync_file(fd);
    return synced ? 0 : synced.error().err;
}

Result<void, int> replace_through(const fs::path& tmp, const fs::path& path, std::string_view bytes, bool exclusive,
                                  unsigned mode, std::optional<unsigned> final_mode) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    Fd fd(::open(tmp.c_str(), flags, mode));
    if (!fd) return unexpected(errno);
    if (auto w = os::write_all(fd.get(), bytes); !w) return unexpected(w.error().err);
    if (int e = sync_to_storage(fd.get()); e != 0) return unexpected(e);
    if (final_mode && ::fchmod(fd.get(), static_cast<mode_t>(*final_mode)) != 0) return unexpected(errno);
    if (::close(fd.release()) != 0) return unexpected(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(errno);
    return {};
}

Result<void, CleanError> write_json_file(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    if (auto w = replace_through(tmp, path, bytes); !w) return unexpected(CleanError::io(errno_text(w.error())));
    return {};
}

Result<void, CleanError> remove_path(const fs::path& root, std::string_view rel) {
    auto abs = check_relative_path(root, rel);
    if (!abs) return unexpected(CleanError::path(abs.error()));
    struct stat st;
    // A file where a folder should be is left to the walk below, which names it.
    if (::lstat(abs->c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        if (errno != ENOTDIR) return unexpected(CleanError::io(errno_text()));
    }

    // The root is the caller's; every folder below it is opened without
    // following a link, so the walk cannot be redirected out of the root.
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return unexpected(CleanError::io(errno_text()));
    auto pieces = text::split(rel, '/');
    std::string walked;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string piece(pieces[i]);
        walked += (walked.empty() ? "" : "/") + piece;
        struct stat ast;
        if (::fstatat(dir.get(), piece.c_str(), &ast, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return unexpected(CleanError::io(errno_text()));
            if (::mkdirat(dir.get(), piece.c_str(), 0777) != 0 && errno != EEXIST)
                return unexpected(CleanError::io(errno_text()));
        } else if (!S_ISDIR(ast.st_mode)) {
            return unexpected(CleanError::path(walked));
        }
        Fd next(::openat(dir.get(), piece.c_str(), kDirFlags));
        if (!next) {
            if (errno == ELOOP || errno == ENOTDIR) return unexpected(CleanError::path(walked));
            return unexpected(CleanError::io(errno_text()));
        }
        dir = std::move(next);
    }
    return remove_entry(dir.get(), std::string(pieces.back()), std::string(rel));
}

}  // namespace vorlo::clean
