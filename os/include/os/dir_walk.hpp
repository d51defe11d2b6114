#pragma once
// Walking down to a folder so that no link on the way is followed: each
// component opened from the handle of the one above with O_NOFOLLOW, so a
// link swapped in anywhere below the starting folder is refused, not taken.
// And a folder's names, read in one pass.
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
// component, which would climb out of `base`, fails with EINVAL.
Result<Fd, Error> open_dir_below(int base, const std::filesystem::path& rel, bool create = false);

// Whether `name` in the open folder `dir` is itself a symbolic link.
bool is_link_at(int dir, const std::filesystem::path& name);

// The names in the folder `dir`, sorted by bytes, "." and ".." left out. A
// link at `dir` itself is followed only with `follow_link` (else ELOOP, or
// ENOTDIR where the system says so); anything but a folder fails with
// ENOTDIR.
Result<std::vector<std::string>, Error> folder_names(const std::filesystem::path& dir, bool follow_link);

}  // namespace vorlo::os
