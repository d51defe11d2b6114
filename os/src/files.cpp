#include "os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fail.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::os {

namespace fs = std::filesystem;

namespace {

FileError fault(FileFault f, int err, const char* call) { return FileError{f, Error{err, call}}; }

// open_regular_file's answers: open(2) itself never gives EISDIR or EINVAL
// for a read-only open, so those are its kind check.
FileError open_fault(const Error& e, bool follow_link) {
    if (e.err == ENOENT || e.err == ENOTDIR) return FileError{FileFault::Missing, e};
    if (e.err == EISDIR || e.err == EINVAL) return FileError{FileFault::NotRegular, e};
    if (e.err == ELOOP && !follow_link) return FileError{FileFault::Link, e};
    return FileError{FileFault::Failed, e};
}

}  // namespace

std::string_view FileError::code() const {
    switch (fault) {
        case FileFault::Missing: return "FILE_MISSING";
        case FileFault::NotRegular: return "FILE_NOT_REGULAR";
        case FileFault::TooLarge: return "FILE_TOO_LARGE";
        case FileFault::Link: return "FILE_IS_LINK";
        case FileFault::Failed: break;
    }
    return "FILE_READ_FAILED";
}

std::string FileError::text() const { return std::string(code()) + ": " + os.text(); }

Result<std::string, FileError> read_file(const fs::path& path, std::uint64_t cap, ReadOptions options) {
    auto opened = open_regular_file(path, options.follow_link);
    if (!opened) return unexpected(open_fault(opened.error(), options.follow_link));
    int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(fault(FileFault::Failed, errno, "fstat"));
    if (static_cast<std::uint64_t>(st.st_size) > cap) return unexpected(fault(FileFault::TooLarge, EFBIG, "read"));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        auto n = read_some(fd, buf, sizeof buf);
        if (!n) return unexpected(FileError{FileFault::Failed, n.error()});
        if (*n == 0) return out;
        // A file that grows while it is read is held to the same cap.
        if (out.size() + *n > cap) return unexpected(fault(FileFault::TooLarge, EFBIG, "read"));
        out.append(buf, *n);
    }
}

Result<std::size_t, Error> read_head(int fd, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return unexpected(Error::last("read"));
    }
}

Result<void, Error> sync_file(int fd) {
    for (;;) {
#ifdef F_FULLFSYNC
        // fsync alone leaves the data in the drive's cache on macOS.
        if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#else
        if (::fsync(fd) == 0) return {};
#endif
        if (errno != EINTR) return unexpected(Error::last("fsync"));
    }
}

Result<void, Error> move_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(Error::last("rename"));
    return sync_folder(to.parent_path());
}

Result<void, Error> sync_folder(const fs::path& folder) {
    auto dir = VORLO_TRY(open_file(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY));
    for (;;) {
        if (::fsync(dir.get()) == 0) return {};
        if (errno != EINTR) return unexpected(Error::last("fsync"));
    }
}

namespace {

// A name no other writer uses: the process and a counter, with retries past
// a stale file of a process that ended.
std::atomic<unsigned> temp_counter{0};

fs::path temp_name(const fs::path& path) {
    // Appended piece by piece: GCC 12 at -O3 misreads "." + a temporary
    // string as an overlapping copy (-Wrestrict).
    std::string name = ".";
    name += path.filename().string();
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(temp_counter.fetch_add(1));
    name += ".tmp";
    return path.parent_path() / name;
}

// The steps every replace shares, once the temporary file is open: the
// content written and synced, the final mode given through the handle (the
// file keeps its private creation mode until it is whole, whatever the
// umask), closed, renamed over `path`.
Result<void, Error> finish(Fd fd, const fs::path& tmp, const fs::path& path, std::string_view bytes,
                           std::optional<mode_t> final_mode) {
    if (auto w = write_all(fd.get(), bytes); !w) return w;
    if (auto s = sync_file(fd.get()); !s) return s;
    if (final_mode && ::fchmod(fd.get(), *final_mode) != 0) return unexpected(Error::last("fchmod"));
    if (::close(fd.release()) != 0) return unexpected(Error::last("close"));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(Error::last("rename"));
    return {};
}

constexpr int kTempFlags = O_WRONLY | O_CREAT | O_NOFOLLOW;

}  // namespace

Result<void, Error> replace_file(const fs::path& tmp, const fs::path& path, std::string_view bytes,
                                 ReplaceOptions options) {
    auto fd = open_file(tmp, kTempFlags | (options.exclusive ? O_EXCL : O_TRUNC), options.create_mode);
    if (!fd) return unexpected(fd.error());
    return finish(std::move(*fd), tmp, path, bytes, options.final_mode);
}

Result<void, Error> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    fs::path tmp;
    Fd fd;
    for (int attempt = 0;; ++attempt) {
        tmp = temp_name(path);
        auto opened = open_file(tmp, kTempFlags | O_EXCL, 0600);
        if (opened) {
            fd = std::move(*opened);
            break;
        }
        if (opened.error().err != EEXIST || attempt >= 100) return unexpected(opened.error());
    }
    if (auto done = finish(std::move(fd), tmp, path, bytes, mode); !done) {
        ::unlink(tmp.c_str());
        return done;
    }
    return sync_folder(path.parent_path());
}

}  // namespace vorlo::os
