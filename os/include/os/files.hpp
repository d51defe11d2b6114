#pragma once
// Whole-file reads bounded by a size cap and atomic whole-file replaces.
//
// read_file never blocks and never reads without end: the path is opened
// non-blocking and only a regular file is read, so a FIFO, a socket or a
// device (a link to /dev/zero included) is refused at once, and a file past
// the cap is refused before (or, when it grows, while) it is read.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "os/error.hpp"

namespace vorlo::os {

// The codes of a failed whole-file read. Its text is the failed call's
// ("open: No such file or directory (os error 2)"), its err the errno:
// ENOENT, EINVAL, EFBIG, ELOOP for the first four.
// Nothing at the path, or a folder on the way is missing or a file (ENOENT, ENOTDIR).
inline constexpr std::string_view kFileMissing = "FILE_MISSING";
// A folder, FIFO, socket or device.
inline constexpr std::string_view kFileNotRegular = "FILE_NOT_REGULAR";
// More bytes than the cap.
inline constexpr std::string_view kFileTooLarge = "FILE_TOO_LARGE";
// A link where none may be followed.
inline constexpr std::string_view kFileIsLink = "FILE_IS_LINK";
// Any other failure (permission, I/O): see the errno.
inline constexpr std::string_view kFileReadFailed = "FILE_READ_FAILED";

struct ReadOptions {
    // false: a link at the path itself is refused (kFileIsLink); links in
    // the folders above it are still followed.
    bool follow_link = true;
};

// The whole content of the regular file at `path`, at most `cap` bytes.
Result<std::string, Fail> read_file(const std::filesystem::path& path, std::uint64_t cap,
                                    ReadOptions options = {});

// Up to `n` bytes of an open regular file from where it stands (its start
// when just opened; each call reads on) in one read(2), retried only when a
// signal interrupted it: the count, below `n` only at the file's end (a
// regular file's read comes back short nowhere else), 0 there.
// Never waits: anything with nothing to give yet on a non-blocking
// descriptor fails with EAGAIN.
Result<std::size_t, Fail> read_head(int fd, char* buf, std::size_t n);

// Replaces `path` with `bytes` and mode `mode`, so a reader sees the old file
// or the new one and never a part: a fresh temporary file in the same folder
// (0600, O_EXCL, no link followed, so nobody else's file is written and no
// other user can read it while it is written), written, synced, given `mode`,
// renamed over `path`, then the folder synced. On failure the temporary file
// is removed and `path` is unchanged. A link at `path` is replaced, not
// written through.
Result<void, Fail> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// The same for a file of no mode of its own: it gets the mode any new file
// gets (0666 less the umask), and so does its temporary file.
Result<void, Fail> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Removes the file (a link itself, never its target) at `path`; nothing
// there is success.
Result<void, Fail> remove_file(const std::filesystem::path& path);

// The one name every temporary file of a whole-file write gets, beside the
// file `leaf` it becomes: ".LEAF.PID.N.tmp", this process's id and a counter
// of this process, so no two writers share one and a sweep at start can tell
// whose it was. A leaf too long to leave room for the rest within a name's
// 255 bytes stands as its start (whole UTF-8 characters), "~" and 8 hex
// digits of its SHA-256, so any legal name has a temporary name. Used by
// write_file_atomic, write_file_at and the daemon's writes.
std::string temp_leaf(std::string_view leaf);
// The process id of a name temp_leaf made (for any leaf), or 0.
pid_t temp_writer(std::string_view name);

// Removes the temporary files write_file_atomic left beside `path` when its
// process ended while writing (killed): those named for `path` whose process
// is gone. Another live process's, and this one's, stay.
void remove_stale_temps(const std::filesystem::path& path);

// How replace_file makes its temporary file.
struct ReplaceOptions {
    bool exclusive = false;           // the temporary file must not exist yet (else it is truncated)
    mode_t create_mode = 0666;        // before the umask
    std::optional<mode_t> final_mode;  // given after the sync, before the rename
};

// write_file_atomic's steps with a temporary file of the caller's name, for
// callers whose temporary name others rely on: `tmp` is opened without
// following a link, written, synced, given the final mode (so a private
// creation mode covers the bytes while they are written), closed and renamed
// over `path`. The folder is not synced, and a temporary file left by a
// failed write stays.
Result<void, Fail> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                 std::string_view bytes, ReplaceOptions options = {});

// The steps write_file_atomic shares with callers that hold their own
// descriptors: fsync (F_FULLFSYNC where there is one) of a written file, and
// fsync of a folder after an entry in it changed.
// Moves `from` to `to` in one rename (over whatever is at `to`), then syncs
// the folder of `to` so the new name survives a crash. For a file already
// written and checked under another name; no bytes are written.
Result<void, Fail> move_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The same rename without the sync: for a name that only needs to move now,
// such as a test's racer swapping a folder for a link and back.
Result<void, Fail> rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

Result<void, Fail> sync_file(int fd);
Result<void, Fail> sync_folder(const std::filesystem::path& folder);

}  // namespace vorlo::os
