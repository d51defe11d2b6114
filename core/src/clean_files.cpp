// The cleanup's two writes: replacing its records atomically, and removing a
// target without ever following a link that someone swapped in after planning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "clean_fd.hpp"
#include "core/clean_journal.hpp"
#include "os/dir_walk.hpp"
#include "os/files.hpp"
#include "os/files_at.hpp"

namespace vorlo::clean {

namespace fs = std::filesystem;
using clean_detail::errno_text;

namespace {

Result<void, CleanError> remove_tree(int parent, const std::string& name, const std::string& rel);

// Removes what is at parent/name; a folder with everything below it.
Result<void, CleanError> remove_entry(int parent, const std::string& name, const std::string& rel) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(CleanError::io(errno_text()));
    }
    if (S_ISDIR(st.st_mode)) return remove_tree(parent, name, rel);
    if (auto r = os::remove_at(parent, name); !r) return unexpected(CleanError::io(errno_text(r.error().err)));
    return {};
}

Result<void, CleanError> remove_tree(int parent, const std::string& name, const std::string& rel) {
    auto dir = os::open_dir_below(parent, name);
    if (!dir) {
        // Replaced by a link or a file since its status was read.
        const int e = dir.error().err;
        if (e == ELOOP || e == ENOTDIR) return unexpected(CleanError::path(rel));
        if (e == ENOENT) return {};
        return unexpected(CleanError::io(errno_text(e)));
    }
    // Names first, then removals.
    auto names = os::list_dir(dir->get());
    if (!names) return unexpected(CleanError::io(errno_text(names.error().err)));
    for (const auto& n : *names) {
        VORLO_TRY(remove_entry(dir->get(), n, rel + "/" + text::utf8_lossy(n)));
    }
    dir->reset();
    if (auto r = os::remove_at(parent, name, true); !r) return unexpected(CleanError::io(errno_text(r.error().err)));
    return {};
}

}  // namespace

Result<void, CleanError> write_json_file(const fs::path& path, std::string_view bytes) {
    // What a write killed part way left beside the record is of no use.
    os::remove_stale_temps(path);
    if (auto w = os::write_file_atomic(path, bytes); !w) return unexpected(CleanError::io(errno_text(w.error().err)));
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
    auto root_dir = os::open_file(root, O_RDONLY | O_DIRECTORY);
    if (!root_dir) return unexpected(CleanError::io(errno_text(root_dir.error().err)));
    auto pieces = text::split(rel, '/');
    fs::path above;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) above /= std::string(pieces[i]);
    fs::path walked;
    auto dir = os::open_dir_below(root_dir->get(), above, true, &walked);
    if (!dir) {
        const int e = dir.error().err;
        if (e == ELOOP || e == ENOTDIR) return unexpected(CleanError::path(walked.string()));
        return unexpected(CleanError::io(errno_text(e)));
    }
    return remove_entry(dir->get(), std::string(pieces.back()), std::string(rel));
}

}  // namespace vorlo::clean
