#include "os/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/fail.hpp"
#include "base/sha256.hpp"
#include "os/dir_walk.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "os/signals.hpp"

namespace vorlo::os {

namespace fs = std::filesystem;

namespace {

// A read's failure: `code`, with the failed call's text and errno.
Fail fault(std::string_view code, const Fail& call) { return Fail(std::string(code), call.display(), call.err); }
Fail fault(std::string_view code, int err, const char* call) { return fault(code, fail_error_only(call, err)); }

// open_regular_file's answers: open(2) itself never gives EISDIR or EINVAL
// for a read-only open, so those are its kind check.
Fail open_fault(const Fail& e, bool follow_link) {
    if (e.err == ENOENT || e.err == ENOTDIR) return fault(kFileMissing, e);
    if (e.err == EISDIR || e.err == EINVAL) return fault(kFileNotRegular, e);
    if (e.err == ELOOP && !follow_link) return fault(kFileIsLink, e);
    return fault(kFileReadFailed, e);
}

}  // namespace

Result<std::string, Fail> read_file(const fs::path& path, std::uint64_t cap, ReadOptions options) {
    auto opened = open_regular_file(path, options.follow_link);
    if (!opened) return unexpected(open_fault(opened.error(), options.follow_link));
    int fd = opened->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(fault(kFileReadFailed, errno, "fstat"));
    if (static_cast<std::uint64_t>(st.st_size) > cap) return unexpected(fault(kFileTooLarge, EFBIG, "read"));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        auto n = read_some(fd, buf, sizeof buf);
        if (!n) return unexpected(fault(kFileReadFailed, n.error()));
        if (*n == 0) return out;
        // A file that grows while it is read is held to the same cap.
        if (out.size() + *n > cap) return unexpected(fault(kFileTooLarge, EFBIG, "read"));
        out.append(buf, *n);
    }
}

Result<std::size_t, Fail> read_head(int fd, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return unexpected(last_error("read"));
    }
}

Result<void, Fail> sync_file(int fd) {
    for (;;) {
#ifdef F_FULLFSYNC
        // fsync alone leaves the data in the drive's cache on macOS.
        if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#else
        if (::fsync(fd) == 0) return {};
#endif
        if (errno != EINTR) return unexpected(last_error("fsync"));
    }
}

Result<void, Fail> rename_entry(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(last_error("rename"));
    return {};
}

Result<void, Fail> move_file(const fs::path& from, const fs::path& to) {
    VORLO_TRY_VOID(rename_entry(from, to));
    return sync_folder(to.parent_path());
}

Result<void, Fail> sync_folder(const fs::path& folder) {
    auto dir = VORLO_TRY(open_file(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY));
    for (;;) {
        if (::fsync(dir.get()) == 0) return {};
        if (errno != EINTR) return unexpected(last_error("fsync"));
    }
}

namespace {

// A name no other writer uses: the process and a counter, with retries past
// a stale file of a process that ended.
std::atomic<unsigned> temp_counter{0};

fs::path temp_name(const fs::path& path) { return path.parent_path() / temp_leaf(path.filename().native()); }

// A name may be 255 bytes (NAME_MAX on macOS and Linux). Beside the leaf a
// temporary name holds 26 at the most: two dots, a process id of up to nine
// digits, a dot, a counter of up to ten, ".tmp".
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kLeafRoom = kNameMax - 26;
// A longer leaf keeps its start, cut before a UTF-8 character, and this many
// hex digits of its hash after a "~", so that two long leaves with one start
// still get names of their own.
constexpr std::size_t kHashDigits = 8;

// The part of a temporary name that stands for `leaf`: the leaf itself when
// it leaves room for the rest, else its start and its hash.
std::string temp_stem(std::string_view leaf) {
    if (leaf.size() <= kLeafRoom) return std::string(leaf);
    std::size_t cut = kLeafRoom - 1 - kHashDigits;
    while (cut > 0 && (static_cast<unsigned char>(leaf[cut]) & 0xC0) == 0x80) --cut;
    std::string stem(leaf.substr(0, cut));
    stem += '~';
    stem += sha256_hex(leaf).substr(0, kHashDigits);
    return stem;
}

// Whether temp_leaf could have made `name` for `leaf`.
bool temp_of(std::string_view name, std::string_view leaf) {
    const std::string stem = temp_stem(leaf);
    return name.size() > stem.size() + 2 && name[0] == '.' && name.substr(1, stem.size()) == stem &&
           name[stem.size() + 1] == '.';
}

// The steps every replace shares, once the temporary file is open: the
// content written and synced, the final mode given through the handle (the
// file keeps its private creation mode until it is whole, whatever the
// umask), closed, renamed over `path`.
Result<void, Fail> finish(Fd fd, const fs::path& tmp, const fs::path& path, std::string_view bytes,
                           std::optional<mode_t> final_mode) {
    VORLO_TRY_VOID(write_all(fd.get(), bytes));
    VORLO_TRY_VOID(sync_file(fd.get()));
    if (final_mode && ::fchmod(fd.get(), *final_mode) != 0) return unexpected(last_error("fchmod"));
    if (::close(fd.release()) != 0) return unexpected(last_error("close"));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return unexpected(last_error("rename"));
    return {};
}

constexpr int kTempFlags = O_WRONLY | O_CREAT | O_NOFOLLOW;

}  // namespace

std::string temp_leaf(std::string_view leaf) {
    // Appended piece by piece: GCC 12 at -O3 misreads "." + a temporary
    // string as an overlapping copy (-Wrestrict).
    std::string name = ".";
    name += temp_stem(leaf);
    name += '.';
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(temp_counter.fetch_add(1));
    name += ".tmp";
    return name;
}

pid_t temp_writer(std::string_view name) {
    if (!name.starts_with(".") || !name.ends_with(".tmp")) return 0;
    name.remove_suffix(4);
    // From the end, as the leaf may hold dots: the counter, then the id.
    const auto count_dot = name.rfind('.');
    if (count_dot == std::string_view::npos) return 0;
    const auto pid_dot = name.rfind('.', count_dot - 1);
    // A leaf of one byte at least before the id.
    if (count_dot == 0 || pid_dot == std::string_view::npos || pid_dot < 2) return 0;
    auto digits = [](std::string_view d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::string_view pid = name.substr(pid_dot + 1, count_dot - pid_dot - 1);
    if (!digits(pid) || !digits(name.substr(count_dot + 1)) || pid.size() > 9) return 0;
    return static_cast<pid_t>(std::stol(std::string(pid)));
}

Result<void, Fail> replace_file(const fs::path& tmp, const fs::path& path, std::string_view bytes,
                                 ReplaceOptions options) {
    return finish(VORLO_TRY(open_file(tmp, kTempFlags | (options.exclusive ? O_EXCL : O_TRUNC), options.create_mode)),
                  tmp, path, bytes, options.final_mode);
}

namespace {

// With a final mode the temporary file is private until it is whole; without
// one it is made as any new file is, its mode 0666 less the umask.
Result<void, Fail> write_whole(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    fs::path tmp;
    Fd fd;
    for (int attempt = 0;; ++attempt) {
        tmp = temp_name(path);
        auto opened = open_file(tmp, kTempFlags | O_EXCL, mode ? 0600 : 0666);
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

}  // namespace

Result<void, Fail> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    return write_whole(path, bytes, mode);
}

Result<void, Fail> write_file_atomic(const fs::path& path, std::string_view bytes) {
    return write_whole(path, bytes, std::nullopt);
}

Result<void, Fail> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(last_error("unlink"));
    return {};
}

void remove_stale_temps(const fs::path& path) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto dir = open_file(folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return;
    auto names = list_dir(dir->get());
    if (!names) return;
    const std::string leaf = path.filename().string();
    for (const auto& n : *names) {
        const pid_t owner = temp_of(n, leaf) ? temp_writer(n) : 0;
        if (owner <= 0 || owner == ::getpid() || process_exists(owner)) continue;
        (void)::unlinkat(dir->get(), n.c_str(), 0);
    }
}

}  // namespace vorlo::os
