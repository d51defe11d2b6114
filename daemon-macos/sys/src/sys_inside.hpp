#pragma once
// What the sys sources share about a Sys beyond its public face: its side,
// the safe walk to a path, and the pieces the sides build their operations
// from.
#include <fcntl.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon-macos/sys/sys.hpp"
#include "os/dir_walk.hpp"
#include "os/fd.hpp"
#include "sys_spawn.hpp"

namespace vorlo {

class SysSide;

struct SysInside {
    static SysSide& side(const Sys& s) { return *s.side_; }
    static const SysUser& user(const Sys& s) { return s.user_; }
    static const std::filesystem::path& pfctl(const Sys& s) { return s.pfctl_; }
    static const std::filesystem::path& codesign(const Sys& s) { return s.codesign_; }
};

namespace sys_detail {

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kNoFollowOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kReadOpen = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Whether a path has a ".." piece. Fixture mode refuses such paths: mapped
// into the root they could name a place outside it.
bool has_dotdot(const std::filesystem::path& path);
// What Sys::fs maps a refused path to, below the root: one piece longer than
// a file name may be (ENAMETOOLONG for every call on it).
inline const std::string kUnmappable(256, '-');
// A path the gateway's side refuses to act on at all.
bool refused(const Sys& s, const std::filesystem::path& real);

// A path without trailing "/" and "." pieces ("/a/b/." is "/a/b").
std::filesystem::path without_trailing(std::filesystem::path p);

// The part of a real path below an absolute folder, when there is one.
std::optional<std::filesystem::path> below(const std::filesystem::path& base, const std::filesystem::path& real);

// The trusted folder a real path lies below: the protected user's home, or
// "/Applications" (admin users write there, and the desktop bundles live
// there). Paths below them are in folders someone other than root can
// change, so they are walked one handle at a time without following links.
struct Trusted {
    std::filesystem::path base;  // real path
    std::filesystem::path rel;   // the components below it, never empty
};
std::optional<Trusted> trusted_base(const Sys& s, const std::filesystem::path& real);

// The folder that holds a path, opened, and the path's last component.
struct Parent {
    os::Fd dir;
    std::filesystem::path leaf;
    bool guarded = false;  // reached by the walk from a trusted folder
};

// The errno forms of the two below, for plain reads: a link on the way (or,
// below a trusted folder, at the end) is ELOOP, a path without parent EINVAL.
Result<Parent, int> walk_parent(const Sys& s, const std::filesystem::path& real);
// `guarded_flags` below a trusted folder, `other_flags` elsewhere.
Result<os::Fd, int> walk_open(const Sys& s, const std::filesystem::path& real, int guarded_flags, int other_flags);

// Below a trusted folder: every folder from it down opened with
// O_NOFOLLOW | O_DIRECTORY (in fixture mode from the mapped folder); a link
// on the way is "PATH_UNSAFE_SYMLINK" in path form, any other failure `code`
// in error form. Elsewhere the parent folder is opened as named.
Result<Parent, Fail> open_parent(const Sys& s, const std::filesystem::path& real, const char* code);

// The path itself opened with `flags` through open_parent. A final link
// below a trusted folder is "PATH_UNSAFE_SYMLINK" when `leaf_link_unsafe`,
// else `code` in error form like every other failure.
Result<os::Fd, Fail> open_guarded(const Sys& s, const std::filesystem::path& real, int flags, const char* code,
                                  bool leaf_link_unsafe);

// A change of a path's mode or group: elsewhere than below a trusted folder
// made as named, a final link followed (`named` on the parent folder and
// the last component); below one made through a handle opened without
// following a link (`on_handle`), a link there "PATH_UNSAFE_SYMLINK". Each
// answers 0 or -1 with errno set, which is `code` in error form.
Result<void, Fail> change_at(const Sys& s, const std::filesystem::path& real, const char* code,
                             const std::function<int(int dir, const char* leaf)>& named,
                             const std::function<int(int fd)>& on_handle);

// Whether a name in a folder is itself a symbolic link.
using os::is_link_at;

// A call failed for want of descriptors (the process's or the system's):
// reported as that, never read as something about the path.
inline bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }
// A failed open of `leaf` in `dir` met a link there (not merely a shortage
// of descriptors).
inline bool failed_on_link(int dir, const std::filesystem::path& leaf, int err) {
    return !out_of_descriptors(err) && is_link_at(dir, leaf);
}

// Reads a regular file from an open handle: at most `cap` bytes (EFBIG past
// it), a folder EISDIR, anything else but a regular file EINVAL. False
// with errno set.
bool read_regular(int fd, std::uint64_t cap, std::string& out);

// ---- pieces the sides share (sys_common.cpp) ----

// The gid a plan or a fixture root gives a group it creates.
inline constexpr std::uint32_t kPlannedGid = 701;
// An unsigned 32-bit decimal number, a leading "+" accepted.
std::optional<std::uint32_t> parse_u32(std::string_view s);
// The argument words joined by single spaces.
std::string join_args(const std::vector<std::string>& argv);
// A text's first line, a "\r" before its end dropped.
std::string first_line(const std::string& text);
// The commands that create the install group `name` of install `id`, and
// delete a group.
std::vector<std::string> group_create_argv(std::string_view id, std::string_view name);
std::vector<std::string> group_delete_argv(std::string_view name);
// A group just created, as the directory service now names it: its gid,
// recorded as the step "isolation group {name} ({gid}) created"
// ("GROUP_SETUP_FAILED" when it names none).
Result<std::uint32_t, Fail> group_created(Sys& s, std::string_view name);
// Whether a word of a text, split at Unicode White_Space, is `word`.
bool has_word(std::string_view text, std::string_view word);
// The first word of a line, split the same way.
std::string_view first_word(std::string_view line);
// Whether a row of a process table starts with the pid.
bool has_row(std::string_view table, std::string_view pid);

// A mark put on through the gateway's own operations, with no handle and
// no owner check: the group, then the mode with the setgid bit; the old
// group (0 when unknown).
Result<std::uint32_t, Fail> mark_through(Sys& s, const std::filesystem::path& p, std::uint32_t gid);
// The setgid bit of a mark taken off through the gateway's set_mode.
Result<void, Fail> unset_mark_bit(Sys& s, const std::filesystem::path& p);
// A mode set through the gateway on a regular file ("PATH_NOT_REGULAR").
Result<void, Fail> chmod_regular(Sys& s, const std::filesystem::path& p, std::uint32_t mode);

}  // namespace sys_detail

}  // namespace vorlo
