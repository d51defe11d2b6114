#pragma once
// Walking down to a folder so that no link on the way is followed: each
// component opened from the handle of the one above with O_NOFOLLOW, so a
// link swapped in anywhere below the starting folder is refused, not taken;
// and listing an open folder.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"

namespace vorlo::os {

// The folder `rel` (relative, "" for `base` itself) names below the open
// folder `base`. A component that is a symbolic link fails with ELOOP, one
// that is anything else but a folder with ENOTDIR; with `create`, a missing
// component is made first (mode 0777 before the umask), else ENOENT. A ".."
// component, which would climb out of `base`, fails with EINVAL. On failure
// `failed_at` (when given) is set to the part of `rel` walked so far, the
// component that failed included.
Result<Fd, Fail> open_dir_below(int base, const std::filesystem::path& rel, bool create = false,
                                 std::filesystem::path* failed_at = nullptr);

// A new file `name` in the open folder `dir`, for writing, with `mode`
// before the umask: EEXIST when anything is there already, a link included,
// so nothing is written through a link swapped in.
Result<Fd, Fail> create_file_at(int dir, const std::filesystem::path& name, mode_t mode);

// The file `name` in the open folder `dir`, for reading; ELOOP when it is a
// link, which is never followed.
Result<Fd, Fail> open_file_at(int dir, const std::filesystem::path& name);

// The entry `name` (one name, no slash) of the open folder `dir`, opened
// with `flags` and O_CLOEXEC: looked up in that folder alone, with no path
// walked to it, for readers of many entries of one listed folder.
Result<Fd, Fail> open_file_at(int dir, const char* name, int flags);

// Whether `name` in the open folder `dir` is itself a symbolic link.
bool is_link_at(int dir, const std::filesystem::path& name);

// What a folder's listing says an entry is, without asking the entry itself:
// a link is a link here, whatever it points to. Unknown where the file
// system does not say.
enum class EntryType { Unknown, File, Folder, Link, Other };

struct FolderEntry {
    std::string name;
    EntryType type = EntryType::Unknown;
};

// The names in the folder `dir`, sorted by bytes, "." and ".." left out. A
// link at `dir` itself is followed only with `follow_link` (else ELOOP, or
// ENOTDIR where the system says so); anything but a folder fails with
// ENOTDIR.
Result<std::vector<std::string>, Fail> folder_names(const std::filesystem::path& dir, bool follow_link);

// The names in the open folder `dir` ("." and ".." left out), sorted by
// their bytes. Read through a copy of the handle, which stays usable and
// keeps its place. A listing is read whole before the caller acts on it:
// what it shows of a folder that changes while it is read is unspecified.
Result<std::vector<std::string>, Fail> list_dir(int dir);

// list_dir and folder_names with each entry's type as the listing gives it,
// in the same order.
Result<std::vector<FolderEntry>, Fail> list_entries(int dir);
Result<std::vector<FolderEntry>, Fail> folder_entries(const std::filesystem::path& dir, bool follow_link);

}  // namespace vorlo::os
