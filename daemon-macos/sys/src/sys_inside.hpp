#pragma once
// What the sys sources share about a Sys beyond its public face: its mode,
// its store, owner application and the safe walk to a path.
#include <fcntl.h>

#include <cerrno>

#include <filesystem>
#include <optional>
#include <string>

#include "daemon-macos/sys/sys.hpp"
#include "fixture_store.hpp"
#include "os/dir_walk.hpp"
#include "os/fd.hpp"
#include "sys_spawn.hpp"

namespace vorlo {

struct SysInside {
    static const FixtureStore* store(const Sys& s) { return s.store_.get(); }
    static bool plan(const Sys& s) { return s.plan_; }
    static const SysUser& user(const Sys& s) { return s.user_; }
    static std::vector<std::string>& unstarted(const Sys& s) { return s.unstarted_; }

    // Owner and group through an open handle, so no name can be swapped in
    // between; fixture mode records the real path in the owner ledger instead.
    static Result<void, Fail> own(const Sys& s, int fd, const std::filesystem::path& real, Owner owner);
};

namespace sys_detail {

// A tool started from the gateway (standard error captured when asked); on
// the machine one that could not be started is noted for
// Sys::take_unstarted_tools.
SpawnResult spawn_noted(const Sys& s, const std::vector<std::string>& argv, const std::optional<std::string_view>& input,
                        bool capture_err = false);

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kNoFollowOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kReadOpen = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Whether a path has a ".." piece. Fixture mode refuses such paths: mapped
// into the root they could name a place outside it.
bool has_dotdot(const std::filesystem::path& path);
// What Sys::fs maps a refused path to, below the root: one piece longer than
// a file name may be (ENAMETOOLONG for every call on it).
inline const std::string kUnmappable(256, '-');
// A fixture-mode path that Sys::fs refuses.
bool refused_in_fixture(const Sys& s, const std::filesystem::path& real);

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

}  // namespace sys_detail

}  // namespace vorlo
