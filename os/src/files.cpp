#include "os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::os {

namespace fs = std::filesystem;

namespace {

FileError fault(FileFault f, int err, const char* call) { return FileError{f, Error{err, call}}; }

FileError open_fault(int err, bool follow_link) {
    if (err == ENOENT || err == ENOTDIR) return fault(FileFault::Missing, err, "open");
    if (err == ELOOP && !follow_link) return fault(FileFault::Link, err, "open");
    return fault(FileFault::Failed, err, "open");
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
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer; the kind is checked on the open descriptor, so a file swapped
    // for something else after a check cannot slip through.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (options.follow_link ? 0 : O_NOFOLLOW);
    auto opened = open_file(path, flags);
    if (!opened) return unexpected(open_fault(opened.error().err, options.follow_link));
    int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(fault(FileFault::Failed, errno, "fstat"));
    if (!S_ISREG(st.st_mode))
        return unexpected(fault(FileFault::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "open"));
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

Result<void, Error> sync_folder(const fs::path& folder) {
    auto dir = open_file(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return unexpected(dir.error());
    for (;;) {
        if (::fsync(dir->get()) == 0) return {};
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

Result<void, Error> fill(int fd, std::string_view bytes, mode_t mode) {
    if (auto w = write_all(fd, bytes); !w) return w;
    if (auto s = sync_file(fd); !s) return s;
    // Given through the handle, after the content: the file is 0600 until
    // it is whole, whatever the umask.
    if (::fchmod(fd, mode) != 0) return unexpected(Error::last("fchmod"));
    return {};
}

}  // namespace

Result<void, Error> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    fs::path tmp;
    Fd fd;
    for (int attempt = 0;; ++attempt) {
        tmp = temp_name(path);
        auto opened = open_file(tmp, kFlags, 0600);
        if (opened) {
            fd = std::move(*opened);
            break;
        }
        if (opened.error().err != EEXIST || attempt >= 100) return unexpected(opened.error());
    }
    auto done = fill(fd.get(), bytes, mode);
    if (done && ::close(fd.release()) != 0) done = unexpected(Error::last("close"));
    if (done && ::rename(tmp.c_str(), path.c_str()) != 0) done = unexpected(Error::last("rename"));
    if (!done) {
        fd.reset();
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        return done;
    }
    return sync_folder(path.parent_path());
}

}  // namespace vorlo::os
