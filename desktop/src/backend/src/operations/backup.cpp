#include "backend/backup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "base/fail.hpp"
#include "base/sha256.hpp"
#include "os/dir_walk.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/files_at.hpp"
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
        auto n = os::read_head(fd.get(), buf, sizeof buf);
        if (!n) return unexpected(BackupError::io(n.error().err));
        if (*n == 0) break;
        bytes.append(buf, *n);
        // A file that grew past the cap after its status was read.
        if (bytes.size() > backup::kFileCap) return unexpected(BackupError::of(BackupError::Kind::TooLarge, path));
    }
    return bytes;
}

// Through a fresh private temporary file beside the copy (0600, never an
// existing name, no link followed): a copy of a credentials file is never
// readable by others, not even while it is written, and the copied folder
// may already hold any name.
Result<void, BackupError> write_copy(const os::Fd& parent, const std::string& leaf, std::string_view bytes,
                                     std::uint32_t mode) {
    if (auto w = os::write_file_at(parent.get(), leaf, bytes, static_cast<mode_t>(mode)); !w)
        return unexpected(BackupError::io(w.error().err));
    return {};
}

Result<os::Fd, BackupError> open_home(const fs::path& home) {
    auto fd = os::open_file(home, O_RDONLY | O_DIRECTORY);
    if (!fd) return unexpected(BackupError::io(fd.error().err));
    return std::move(*fd);
}

std::string stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "00000000-000000";
    if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

bool taken(int base, const std::string& name) {
    struct stat st;
    return ::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Makes the session folder `name` in the open backups folder: mkdir, not a
// status, decides, so two sessions never share a folder. Io with EEXIST's
// text when another operation's sweep took the new folder for debris before
// its lock was taken here: that sweep removes it, so it is never used.
Result<os::Fd, BackupError> make_session_folder(int base, const std::string& name) {
    if (::mkdirat(base, name.c_str(), 0777) != 0) return unexpected(BackupError::io(errno));
    auto folder = os::open_dir_below(base, name);
    if (!folder) return unexpected(BackupError::io(folder.error().err == ENOENT ? EEXIST : folder.error().err));
    // Held while the session lives, so that the sweep of another operation
    // leaves the folder alone. Where the file system has no such lock the
    // sweep cannot take it either, and sweeps nothing.
    for (;;) {
        if (::flock(folder->get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return unexpected(BackupError::io(EEXIST));
        break;
    }
    // A sweep that held the lock before may have removed the folder and let
    // go: the lock is then on a folder no name leads to.
    if (!backup::names_folder(base, name, folder->get())) return unexpected(BackupError::io(EEXIST));
    if (::fchmod(folder->get(), 0700) != 0) return unexpected(BackupError::io(errno));
    return std::move(*folder);
}

std::string mode_text(std::optional<std::uint32_t> mode) {
    if (!mode) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(*mode & 07777));
    return buf;
}

}  // namespace

Result<os::Fd, BackupError> BackupSession::parent_of(const fs::path& stored) const {
    auto parent = os::open_dir_below(folder_.get(), stored.parent_path(), true);
    if (!parent) return unexpected(BackupError::io(parent.error().err));
    return std::move(*parent);
}

void BackupSession::remove_folder() {
    folder_.reset();
    (void)os::remove_tree_at(base_.get(), dir_.filename().string());
}

Result<void, BackupError> BackupSession::copy_path(const fs::path& path, std::string_view operation,
                                                   std::uint64_t& budget) {
    return recorded(copy_tree(path, operation, budget));
}

Result<void, BackupError> BackupSession::copy_file(const fs::path& path, std::string_view operation) {
    return recorded(copy_one(path, operation));
}

Result<void, BackupError> BackupSession::recorded(Result<void, BackupError> copied) {
    auto r = record();
    if (!copied) return copied;
    return r;
}

Result<void, BackupError> BackupSession::record() {
    if (recorded_lines_ == lines_.size() && recorded_sums_ == sums_.size()) return {};
    return write_records(false);
}

Result<void, BackupError> BackupSession::write_records(bool finished) {
    // The sums first: a MANIFEST.txt never names a file whose sum is missing,
    // and a sum of a copy it does not name yet is dropped by the tidy.
    if (!finished || recorded_sums_ != sums_.size() || recorded_lines_ == 0) {
        std::string sums;
        for (const auto& l : sums_) sums += l + "\n";
        if (auto w = os::write_file_at(folder_.get(), std::string(backup::kSumsFile), sums, 0600); !w)
            return unexpected(BackupError::io(w.error().err));
        recorded_sums_ = sums_.size();
    }
    std::string manifest = "# Brenmoor backup\n# original path | backup path | operation | original mode | time\n";
    if (!finished) manifest += std::string(backup::kUnfinishedLine) + "\n";
    for (const auto& l : lines_) manifest += l + "\n";
    // The manifest names the user's files: private like the folder.
    if (auto w = os::write_file_at(folder_.get(), std::string(backup::kManifestFile), manifest, 0600); !w)
        return unexpected(BackupError::io(w.error().err));
    recorded_lines_ = lines_.size();
    return {};
}

Result<void, BackupError> BackupSession::copy_tree(const fs::path& path, std::string_view operation,
                                                   std::uint64_t& budget) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return unexpected(BackupError::io(errno));
    const fs::path stored = backup::stored_path(path);
    const std::string leaf = stored.filename().string();
    const std::string& stored_text = stored.native();
    const std::uint32_t mode = st.st_mode & 07777;

    if (S_ISDIR(st.st_mode)) {
        VORLO_TRY(os::Fd parent, parent_of(stored));
        if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
            return unexpected(BackupError::io(errno));
        auto copy = os::open_dir_below(parent.get(), leaf);
        if (!copy) return unexpected(BackupError::io(copy.error().err));
        // Writable while its entries are copied in; the folder's own mode is
        // set once they are there, so a read-only folder can still be filled.
        if (::fchmod(copy->get(), 0700) != 0) return unexpected(BackupError::io(errno));
        backup::manifest_line(*this, path, stored_text, std::string(operation) + " (dir)", mode);
        auto entries = backup::list_dir_sorted(path);
        if (!entries) return unexpected(BackupError::io(entries.error()));
        for (const auto& entry : *entries) {
            VORLO_TRY_VOID(copy_tree(entry, operation, budget));
        }
        if (::fchmod(copy->get(), mode) != 0) return unexpected(BackupError::io(errno));
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return unexpected(BackupError::io(ec.value()));
        VORLO_TRY(os::Fd parent, parent_of(stored));
        if (::symlinkat(target.c_str(), parent.get(), leaf.c_str()) != 0) {
            // The same link copied again into this folder.
            const int e = errno;
            auto again = os::read_link_at(parent.get(), leaf);
            if (e != EEXIST || !again || fs::path(*again) != target) return unexpected(BackupError::io(e));
        }
        backup::manifest_line(*this, path, stored_text,
                              std::string(operation) + " (symlink -> " + target.native() + ")",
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
    return copy_one(path, operation);
}

Result<void, BackupError> BackupSession::copy_one(const fs::path& path, std::string_view operation) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return unexpected(BackupError::io(errno));
    if (!S_ISREG(st.st_mode)) return unexpected(BackupError::of(BackupError::Kind::Gone, path));
    if (static_cast<std::uint64_t>(st.st_size) > backup::kFileCap)
        return unexpected(BackupError::of(BackupError::Kind::TooLarge, path));
    const fs::path stored = backup::stored_path(path);
    const std::string& stored_text = stored.native();
    const std::uint32_t mode = st.st_mode & 07777;
    if (copied_.contains(stored)) {
        backup::manifest_line(*this, path, stored_text, operation, mode);
        return {};
    }
    VORLO_TRY(const std::string bytes, read_regular(path, st));
    VORLO_TRY(os::Fd parent, parent_of(stored));
    VORLO_TRY_VOID(write_copy(parent, stored.filename().string(), bytes, mode));
    backup::manifest_line(*this, path, stored_text, operation, mode);
    sums_.push_back(backup::sums_text(sha256_hex(bytes), stored_text));
    copied_.insert(stored);
    return {};
}

Result<std::optional<fs::path>, BackupError> BackupSession::finish() && {
    if (lines_.empty()) {
        remove_folder();
        return std::optional<fs::path>{};
    }
    if (auto w = write_records(true); !w) {
        // What was recorded stays named; what was not goes, and a folder
        // that never named anything goes whole.
        (void)backup::tidy_folder(base_.get(), dir_.filename().string(), folder_.get());
        return unexpected(w.error());
    }
    return std::optional<fs::path>(dir_);
}

void BackupSession::discard() && { remove_folder(); }

namespace backup {

Result<os::Fd, BackupError> open_backups(const fs::path& home, bool create) {
    if (create) {
        // The home itself is the one path taken as it is.
        std::error_code ec;
        fs::create_directories(home, ec);
    }
    VORLO_TRY(os::Fd h, open_home(home));
    auto base = os::open_dir_below(h.get(), backup::kBackupsDir, create);
    if (!base) return unexpected(BackupError::io(base.error().err));
    return std::move(*base);
}

Result<fs::path, BackupError> free_session_dir(const fs::path& home) {
    VORLO_TRY(os::Fd base, backup::open_backups(home, true));
    const std::string stamp = stamp_now();
    std::string name = stamp;
    for (int n = 2; taken(base.get(), name); ++n) name = stamp + "-" + std::to_string(n);
    return home / kBackupsDir / name;
}

Result<BackupSession, BackupError> create_session_at(const fs::path& home, const fs::path& dir) {
    const std::string name = dir.filename().string();
    if (dir.lexically_normal().parent_path() != (home / kBackupsDir).lexically_normal() || name.empty() ||
        name == "." || name == "..")
        return unexpected(BackupError::io(EINVAL));
    VORLO_TRY(os::Fd base, backup::open_backups(home, true));
    VORLO_TRY(os::Fd folder, make_session_folder(base.get(), name));
    return BackupSession(dir, std::move(base), std::move(folder));
}

Result<BackupSession, BackupError> create_session(const fs::path& home) {
    VORLO_TRY(os::Fd base, backup::open_backups(home, true));
    const std::string stamp = stamp_now();
    std::string name = stamp;
    for (int n = 2;; ++n) {
        if (!taken(base.get(), name)) {
            auto folder = make_session_folder(base.get(), name);
            if (folder) return BackupSession(home / kBackupsDir / name, std::move(base), std::move(*folder));
            if (folder.error() != BackupError::io(EEXIST)) return unexpected(folder.error());
        }
        name = stamp + "-" + std::to_string(n);
    }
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
    backup.add_line(manifest_text(
        {path.native(), std::string(stored), std::string(operation), mode_text(mode),
         local_time_text(static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec))}));
}

bool names_folder(int base, const std::string& name, int folder) {
    struct stat named {};
    struct stat open {};
    return ::fstatat(base, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folder, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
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

Result<void, BackupError> write_file(const fs::path& path, std::string_view bytes) {
    // The manifest names the user's files: private like the folder.
    if (auto w = os::write_file_atomic(path, bytes, 0600); !w) return unexpected(BackupError::io(w.error().err));
    return {};
}

}  // namespace backup
}  // namespace vorlo
