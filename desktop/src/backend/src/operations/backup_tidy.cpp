// What interrupted backup sessions leave: a folder without MANIFEST.txt holds
// no copy anything depends on (a copy is named before its original is
// changed), and in one still marked not finished only what its MANIFEST.txt
// names is of use.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>

#include "backend/backup.hpp"
#include "backup_format.hpp"
#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "os/dir_walk.hpp"
#include "os/files_at.hpp"
#include "os/io.hpp"

namespace vorlo::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesDir = "files";
// A MANIFEST.txt or SHA256SUMS.txt read back; far above what a session of
// 64 MiB budgets writes.
constexpr std::size_t kListCap = 64u << 20;

// %Y%m%d-%H%M%S, then optionally "-" and a counter: the names sessions get.
bool session_name(std::string_view n) {
    auto digits = [&](std::size_t from, std::size_t count) {
        if (n.size() < from + count) return false;
        for (std::size_t i = from; i < from + count; ++i)
            if (!std::isdigit(static_cast<unsigned char>(n[i]))) return false;
        return true;
    };
    if (n.size() < 15 || !digits(0, 8) || n[8] != '-' || !digits(9, 6)) return false;
    if (n.size() == 15) return true;
    return n[15] == '-' && n.size() > 16 && digits(16, n.size() - 16);
}

// The lock a live session holds; taken here (and kept for as long as
// `folder` is open) only when no session holds it.
bool lock_free(int folder) {
    for (;;) {
        if (::flock(folder, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The regular file `name` in the open folder, no link followed; none when it
// is not there, the errno value when it cannot be read or is anything else.
Result<std::optional<std::string>, int> read_list(int folder, std::string_view name) {
    auto fd = os::open_file_at(folder, fs::path(name));
    if (!fd) {
        if (fd.error().err == ENOENT) return std::optional<std::string>{};
        return unexpected(fd.error().err);
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return unexpected(errno);
    if (!S_ISREG(st.st_mode)) return unexpected(EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > kListCap) return unexpected(EFBIG);
    std::string out;
    if (auto r = os::read_to_end(fd->get(), out); !r) return unexpected(r.error().err);
    return std::optional<std::string>(std::move(out));
}

bool marked(std::string_view manifest) {
    for (auto line : text::lines(manifest))
        if (line == kUnfinishedLine) return true;
    return false;
}

// The stored paths MANIFEST.txt names, as bytes. A manifest one of its
// lines cannot be read from names an unknown set: nothing in its folder is
// removed.
struct Named {
    std::set<std::string> paths;
    std::set<std::string> parents;  // every folder on the way to one of them
    std::size_t lines = 0;
    bool unreadable = false;

    void add(const std::string& stored) {
        for (std::size_t s = stored.find('/'); s != std::string::npos; s = stored.find('/', s + 1))
            parents.insert(stored.substr(0, s));
        paths.insert(stored);
    }
    // Names are compared as bytes, and as display text for manifests written
    // before names were kept as bytes: an entry whose text a named one
    // shares is kept.
    bool keeps(const std::string& stored) const {
        const std::string text = text::utf8_lossy(stored);
        return paths.contains(stored) || parents.contains(stored) || paths.contains(text) || parents.contains(text);
    }
};

Named named_in(std::string_view manifest) {
    Named out;
    for (auto line : text::lines(manifest)) {
        if (line.empty() || line.front() == '#') continue;
        ++out.lines;
        // A copy any reading of the line names stays.
        auto copies = backup_format::named_copies(line);
        if (!copies) {
            out.unreadable = true;
            continue;
        }
        for (const auto& stored : *copies) out.add(stored);
    }
    return out;
}

bool is_folder_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes below the open folder `dir` (whose stored path is `at`) every
// entry that is neither named nor on the way to a named one.
void prune(int dir, const std::string& at, const Named& named) {
    auto names = os::list_dir(dir);
    if (!names) return;
    for (const auto& n : *names) {
        const std::string stored = at + "/" + n;
        if (!named.keeps(stored)) {
            (void)os::remove_tree_at(dir, n);
            continue;
        }
        if (!is_folder_at(dir, n)) continue;
        if (auto below = os::open_dir_below(dir, n)) prune(below->get(), stored, named);
    }
}

// SHA256SUMS.txt without the lines of copies MANIFEST.txt does not name.
void prune_sums(int folder, const Named& named) {
    auto sums = read_list(folder, kSumsFile);
    if (!sums) return;
    std::string kept;
    if (*sums) {
        for (auto line : text::lines(**sums)) {
            const auto path = read_sums_path(line);
            if (path && named.paths.contains(*path)) {
                kept += line;
                kept += '\n';
            }
        }
        if (kept == **sums) return;
    }
    (void)os::write_file_at(folder, std::string(kSumsFile), kept, 0600);
}

}  // namespace

bool tidy_folder(int base, const std::string& name, int folder) {
    auto manifest = read_list(folder, kManifestFile);
    if (!manifest) return true;  // not one this app wrote: left alone
    // Removed only while the lock taken on `folder` is on the folder of that
    // name: a session that made a folder of the name since holds its own.
    if (!*manifest) return !names_folder(base, name, folder) || !os::remove_tree_at(base, name).ok();
    if (!marked(**manifest)) return true;
    const Named named = named_in(**manifest);
    if (named.unreadable) return true;
    if (named.lines == 0) return !names_folder(base, name, folder) || !os::remove_tree_at(base, name).ok();
    if (auto top = os::list_dir(folder)) {
        for (const auto& n : *top) {
            if (n == kManifestFile || n == kSumsFile) continue;
            if (n == kFilesDir && is_folder_at(folder, n)) {
                if (auto files = os::open_dir_below(folder, n)) prune(files->get(), std::string(kFilesDir), named);
                continue;
            }
            // A temporary file of a write under way, or a copy's folder
            // swapped for something else.
            (void)os::remove_tree_at(folder, n);
        }
    }
    prune_sums(folder, named);
    return true;
}

bool remove_unfinished(const fs::path& home, const fs::path& dir) {
    const fs::path d = dir.lexically_normal();
    const std::string name = d.filename().string();
    // A journal is only a file in the data folder: it must not be able to
    // name anything but one of our own backup folders.
    if (d.parent_path() != (home / kBackupsDir).lexically_normal() || name.empty() || name == "." || name == "..")
        return false;
    auto base = open_backups(home, false);
    if (!base) return base.error() == BackupError::io(ENOENT);
    struct stat st {};
    if (::fstatat(base->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    auto folder = os::open_dir_below(base->get(), name);
    if (!folder || !lock_free(folder->get())) return false;
    auto manifest = read_list(folder->get(), kManifestFile);
    if (!manifest || (*manifest && !marked(**manifest))) return false;
    // Gone meanwhile, or made again by a session that holds its own lock.
    if (!names_folder(base->get(), name, folder->get()))
        return ::fstatat(base->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    return os::remove_tree_at(base->get(), name).ok();
}

void sweep(const fs::path& home) {
    auto base = open_backups(home, false);
    if (!base) return;
    auto entries = os::list_entries(base->get());
    if (!entries) return;
    for (const auto& e : *entries) {
        if (!session_name(e.name) || e.type == os::EntryType::Link) continue;
        auto folder = os::open_dir_below(base->get(), e.name);
        if (!folder || !lock_free(folder->get())) continue;
        (void)tidy_folder(base->get(), e.name, folder->get());
    }
}

}  // namespace vorlo::backup
