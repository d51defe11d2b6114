#pragma once
// Files and folders changed through the handle of an open folder, one name
// at a time and no link followed, for writers that must stay inside a folder
// whatever another process swaps in beside them: the folder is found once,
// and everything after goes through its handle (see os/dir_walk.hpp for the
// walk down to it).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"

namespace vorlo::os {

// The path an open file or folder has now, as the system names it (resolved:
// no link in it). ENOTSUP where the system cannot tell.
Result<std::filesystem::path, Fail> path_of(int fd);

// Replaces `name` in the open folder `dir` with `bytes` and mode `mode`, as
// write_file_atomic does by path: a fresh private temporary file in the same
// folder (O_EXCL, no link followed), written, synced, given `mode`, renamed
// over `name` (a link there is replaced, never written through), the folder
// synced. On failure the temporary file is removed and `name` is unchanged.
Result<void, Fail> write_file_at(int dir, const std::string& name, std::string_view bytes, mode_t mode);

// The target of the link `name` in the open folder `dir`.
Result<std::string, Fail> read_link_at(int dir, const std::string& name);

// Removes the entry `name` from the open folder `dir`, never following a
// link: a file or link, or with `folder` an empty folder (unlinkat(2));
// nothing there is success.
Result<void, Fail> remove_at(int dir, const std::string& name, bool folder = false);
// Removes `name` from the open folder `dir`: a folder with everything below
// it, each folder opened from the one above without following a link (a
// link met on the way is removed, never followed), anything else unlinked.
// Nothing there is success.
Result<void, Fail> remove_tree_at(int dir, const std::string& name);

}  // namespace vorlo::os
