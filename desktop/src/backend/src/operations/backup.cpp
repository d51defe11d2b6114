#include "backend/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/fail.hpp"
#include "base/sha256.hpp"
#include "exit/date.hpp"
#include "os/dir_walk.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

BackupError BackupError::io(int err) {
    return {Kind::Io, os_error_text(err) + " (" + std::string(os::error_kind_text(err)) + ")"};
}

BackupError BackupError::of(Kind kind, const fs::path& path) { return {kind, vorlo::path_text(path)}; }

std::string BackupError::display() const {
    switch (kind) {
        case Kind::NotWhitelisted: return "not whitelisted: " + text;
        case Kind::Gone: return "gone: " + text;
        case Kind::ChangedSinceScan: return "changed since scan: " + text;
        case Kind::TooLarge: return "too large: " + text;
        case Kind::Io: return "io: " + text;
    }
    return text;
}

namespace {

bool is_special(mode_t m) { return S_ISSOCK(m) || S_ISFIFO(m) || S_ISCHR(m) || S_ISBLK(m); }

Result<void, BackupError> make_parents(const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return unexpected(BackupError::io(ec.value()));
    return {};
}

// The file's bytes, read through the descriptor whose status was checked, so
// a file swapped for a FIFO or a folder after the status is never read.
Result<std::string, BackupError> read_regular(const fs::path& path, const struct stat& seen) {
    auto opened = os::open_regular_file(path);
    if (!opened) {
        const int e = opened.error().err;
        if (e == EISDIR || e == EINVAL) return unexpected(BackupError::of(BackupError::Kind::Gone, path));
        return unexpected(BackupError::io(e));
    }
    os::Fd fd = std::move(*opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return unexpected(BackupError::io(errno));
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)
        return unexpected(BackupError::of(BackupError::Kind::Gone, path));
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(BackupError::io(errno));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // A file that grew past the cap after its status was read.
        if (bytes.size() > backup::kFileCap) return unexpected(BackupError::of(BackupError::Kind::TooLarge, path));
    }
    return bytes;
}

// Through a fresh private temporary file beside the copy (0600, never an
// existing name, no link followed): a copy of a credentials file is never
// readable by others, not even while it is written, and the copied folder
// may already hold any name.
Result<void, BackupError> write_copy(const fs::path& dest, std::string_view bytes, std::uint32_t mode) {
    if (auto w = os::write_file_atomic(dest, bytes, static_cast<mode_t>(mode)); !w)
        return unexpected(BackupError::io(w.error().err));
    return {};
}

std::string mode_text(std::optional<std::uint32_t> mode) {
    if (!mode) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(*mode & 07777));
    return buf;
}

}  // namespace

Result<void, BackupError> BackupSession::copy_path(const fs::path& path, std::string_view operation,
                                                   std::uint64_t& budget) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return unexpected(BackupError::io(errno));
    const fs::path stored = backup::stored_path(path);
    const fs::path dest = dir_ / stored;
    const std::string stored_text = vorlo::path_text(stored);
    const std::uint32_t mode = st.st_mode & 07777;
    VORLO_TRY_VOID(make_parents(dest));

    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(BackupError::io(errno));
        // Writable while its entries are copied in; the folder's own mode is
        // set once they are there, so a read-only folder can still be filled.
        if (::chmod(dest.c_str(), 0700) != 0) return unexpected(BackupError::io(errno));
        backup::manifest_line(*this, path, stored_text, std::string(operation) + " (dir)", mode);
        auto entries = backup::list_dir_sorted(path);
        if (!entries) return unexpected(BackupError::io(entries.error()));
        for (const auto& entry : *entries) {
            VORLO_TRY_VOID(copy_path(entry, operation, budget));
        }
        if (::chmod(dest.c_str(), mode) != 0) return unexpected(BackupError::io(errno));
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return unexpected(BackupError::io(ec.value()));
        fs::create_symlink(target, dest, ec);
        if (ec) {
            // The same link copied again into this folder.
            std::error_code again;
            if (ec.value() != EEXIST || fs::read_symlink(dest, again) != target || again)
                return unexpected(BackupError::io(ec.value()));
        }
        backup::manifest_line(*this, path, stored_text,
                              std::string(operation) + " (symlink -> " + vorlo::path_text(target) + ")",
                              std::nullopt);
        return {};
    }
    if (is_special(st.st_mode)) {
        // Nothing to copy, but the clean removes it with its folder: listed
        // so the backup still says what was there.
        backup::manifest_line(*this, path, stored_text, std::string(operation) + " (special, not copied)", mode);
        return {};
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (budget < size) return unexpected(BackupError::of(BackupError::Kind::TooLarge, path));
    budget -= size;
    return copy_file(path, operation);
}

Result<void, BackupError> BackupSession::copy_file(const fs::path& path, std::string_view operation) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return unexpected(BackupError::io(errno));
    if (!S_ISREG(st.st_mode)) return unexpected(BackupError::of(BackupError::Kind::Gone, path));
    if (static_cast<std::uint64_t>(st.st_size) > backup::kFileCap)
        return unexpected(BackupError::of(BackupError::Kind::TooLarge, path));
    const fs::path stored = backup::stored_path(path);
    const fs::path dest = dir_ / stored;
    const std::string stored_text = vorlo::path_text(stored);
    const std::uint32_t mode = st.st_mode & 07777;
    if (copied_.contains(dest)) {
        backup::manifest_line(*this, path, stored_text, operation, mode);
        return {};
    }
    VORLO_TRY(const std::string bytes, read_regular(path, st));
    VORLO_TRY_VOID(make_parents(dest));
    VORLO_TRY_VOID(write_copy(dest, bytes, mode));
    backup::manifest_line(*this, path, stored_text, operation, mode);
    sums_.push_back(sha256_hex(bytes) + "  " + stored_text);
    copied_.insert(dest);
    return {};
}

Result<std::optional<fs::path>, BackupError> BackupSession::finish() && {
    if (lines_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        return std::optional<fs::path>{};
    }
    std::string manifest = "# Brenmoor backup\n# original path | backup path | operation | original mode | time\n";
    for (const auto& l : lines_) manifest += l + "\n";
    VORLO_TRY_VOID(backup::write_file(dir_ / "MANIFEST.txt", manifest));
    std::string sums;
    for (const auto& l : sums_) sums += l + "\n";
    VORLO_TRY_VOID(backup::write_file(dir_ / "SHA256SUMS.txt", sums));
    return std::optional<fs::path>(dir_);
}

namespace backup {

Result<BackupSession, BackupError> create_session(const fs::path& home) {
    const fs::path base = home / kBackupsDir;
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return unexpected(BackupError::io(ec.value()));

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "00000000-000000";
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::path dir = base / stamp;
    for (int n = 2;; ++n) {
        struct stat st;
        // mkdir, not the status alone, decides: two sessions started at the
        // same moment never share a folder.
        if (::stat(dir.c_str(), &st) != 0) {
            if (::mkdir(dir.c_str(), 0777) == 0) break;
            if (errno != EEXIST) return unexpected(BackupError::io(errno));
        }
        dir = base / (std::string(stamp) + "-" + std::to_string(n));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return unexpected(BackupError::io(errno));
    return BackupSession(dir);
}

fs::path stored_path(const fs::path& path) {
    fs::path out = "files";
    for (const auto& part : path.relative_path()) {
        const auto& n = part.native();
        if (n.empty() || n == ".") continue;
        out /= n == ".." ? fs::path("__parent__") : part;
    }
    return out;
}

void manifest_line(BackupSession& backup, const fs::path& path, std::string_view stored, std::string_view operation,
                   std::optional<std::uint32_t> mode) {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::string line = path_text(path);
    line += " | ";
    line += stored;
    line += " | ";
    line += operation;
    line += " | " + mode_text(mode) + " | " +
            local_time_text(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec));
    backup.add_line(std::move(line));
}

Result<std::vector<fs::path>, int> list_dir_sorted(const fs::path& dir) {
    auto opened = os::open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!opened) return unexpected(opened.error().err);
    auto names = os::list_dir(opened->get());
    if (!names) return unexpected(names.error().err);
    std::vector<fs::path> out;
    out.reserve(names->size());
    for (const auto& n : *names) out.push_back(dir / n);
    return out;
}

bool remove_unfinished(const fs::path& home, const fs::path& dir) {
    const fs::path base = (home / kBackupsDir).lexically_normal();
    const fs::path d = dir.lexically_normal();
    const fs::path name = d.filename();
    // A journal is only a file in the data folder: it must not be able to
    // name anything but one of our own backup folders.
    if (d.parent_path() != base || name.empty() || name == "." || name == "..") return false;
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || ::lstat((d / "MANIFEST.txt").c_str(), &st) == 0) return false;
    std::error_code ec;
    fs::remove_all(d, ec);  // links inside are removed, never followed
    return !ec;
}

Result<void, BackupError> write_file(const fs::path& path, std::string_view bytes) {
    // The manifest names the user's files: private like the folder.
    if (auto w = os::write_file_atomic(path, bytes, 0600); !w) return unexpected(BackupError::io(w.error().err));
    return {};
}

std::string local_time_text(std::int64_t unix_seconds, std::uint32_t nanos) {
    std::string text = date::rfc3339_local(unix_seconds);
    if (nanos == 0 || nanos >= 1'000'000'000 || text.size() < 6) return text;
    char frac[16];
    if (nanos % 1'000'000 == 0)
        std::snprintf(frac, sizeof frac, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
        std::snprintf(frac, sizeof frac, ".%06u", nanos / 1'000);
    else
        std::snprintf(frac, sizeof frac, ".%09u", nanos);
    // Before the offset, which is always the last six characters (+HH:MM).
    text.insert(text.size() - 6, frac);
    return text;
}

}  // namespace backup
}  // namespace vorlo
