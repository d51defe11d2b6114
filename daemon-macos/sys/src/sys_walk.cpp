// The one walk to a path that nobody can redirect with a link.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fail.hpp"
#include "side.hpp"
#include "sys_inside.hpp"
#include "os/dir_walk.hpp"
#include "os/io.hpp"
#include "sys_io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace sys_detail {

namespace {

// Folders outside the home that a user may be able to change.
constexpr const char* kApplications = "/Applications";

}  // namespace

// Whole components are compared, so a name such as "a..b" does not count.
bool has_dotdot(const fs::path& path) {
    for (const auto& piece : path) {
        if (piece == "..") return true;
    }
    return false;
}

bool refused(const Sys& s, const fs::path& real) { return SysInside::side(s).refuses(real); }

// "/a/b/./" loses its empty last piece, then the ".", and ends as "/a/b". Without this filename()
// would be empty or "." and there would be no usable leaf to open. The root has no relative part,
// so the loop stops there.
fs::path without_trailing(fs::path p) {
    while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
    return p;
}

// Works on the text alone and never looks at the disk. Components are compared one by one, so
// "/Users/alice2" is not below "/Users/alice", while "/Users/alice/a/../b" gives "b". The base
// itself, or a base that is not absolute, gives nothing.
std::optional<fs::path> below(const fs::path& base, const fs::path& real) {
    fs::path home = base.lexically_normal();
    if (!home.is_absolute()) return std::nullopt;
    fs::path p = real.lexically_normal();
    auto h = home.begin(), he = home.end();
    auto i = p.begin(), ie = p.end();
    for (; h != he; ++h) {
        if (h->empty()) continue;  // the trailing "" of "/Users/alice/"
        if (i == ie || *i != *h) return std::nullopt;
        ++i;
    }
    fs::path rel;
    for (; i != ie; ++i)
        if (!i->empty()) rel /= *i;
    if (rel.empty()) return std::nullopt;
    return rel;
}

std::optional<Trusted> trusted_base(const Sys& s, const fs::path& real) {
    for (const fs::path& base : {fs::path(s.home()), fs::path(kApplications)}) {
        // Compared and walked in normal form, so no ".." is left below it.
        if (auto rel = below(base, real)) return Trusted{base, std::move(*rel)};
    }
    return std::nullopt;
}

// Splits a path into an open folder and the last name in it, which callers use with the *at calls.
// Below a trusted base the folder is reached from the base's handle and guarded is true; elsewhere
// the parent is opened by its whole path and guarded is false. Callers choose their link handling
// by that flag.
Result<Parent, int> walk_parent(const Sys& s, const fs::path& given) {
    if (refused(s, given)) return unexpected(EINVAL);
    const fs::path real = without_trailing(given);
    auto trusted = trusted_base(s, real);
    if (!trusted) {
        const fs::path disk = without_trailing(s.fs(real));
        // The root has no last name to hand back, so it cannot be split.
        if (!disk.has_relative_path()) return unexpected(EINVAL);
        fs::path dir = disk.parent_path();
        // A bare relative name has an empty parent, and open("") would fail with ENOENT.
        if (dir.empty()) dir = ".";
        os::Fd fd(::open(dir.c_str(), kDirOpen));
        if (!fd) return unexpected(errno);
        return Parent{std::move(fd), disk.filename(), false};
    }
    os::Fd base(::open(s.fs(trusted->base).c_str(), kDirOpen));
    if (!base) return unexpected(errno);
    auto dir = os::open_dir_below(base.get(), trusted->rel.parent_path());
    if (!dir) return unexpected(dir.error().err);
    return Parent{std::move(*dir), trusted->rel.filename(), true};
}

Result<Parent, Fail> open_parent(const Sys& s, const fs::path& real, const char* code) {
    auto parent = walk_parent(s, real);
    if (parent) return std::move(*parent);
    const int e = parent.error();
    // This test comes first because walk_parent also reports a refusal as EINVAL, which the branch
    // for EINVAL below would otherwise take and lose the errno.
    if (refused(s, real)) return unexpected(fail_error(code, real, e));
    // ELOOP is blamed on an unsafe link only below a trusted base. Elsewhere the kernel gives it
    // for too many links in a path that may lawfully contain some.
    if (e == ELOOP && trusted_base(s, without_trailing(real))) return unexpected(fail_path("PATH_UNSAFE_SYMLINK", real));
    if (e == EINVAL) return unexpected(fail_path(code, real));
    return unexpected(fail_error(code, real, e));
}

// The file is opened without a mode argument, so neither set of flags may contain O_CREAT.
Result<os::Fd, int> walk_open(const Sys& s, const fs::path& real, int guarded_flags, int other_flags) {
    auto parent = VORLO_TRY(walk_parent(s, real));
    os::Fd fd(::openat(parent.dir.get(), parent.leaf.c_str(), parent.guarded ? guarded_flags : other_flags));
    if (!fd) {
        // Saved at once, since failed_on_link may make calls that change errno.
        const int e = errno;
        // A link as the last name below a trusted base is reported as ELOOP whatever errno the
        // open gave, so callers have one value to look for.
        return unexpected(parent.guarded && failed_on_link(parent.dir.get(), parent.leaf, e) ? ELOOP : e);
    }
    return fd;
}

// Unlike walk_open, the same flags serve guarded and unguarded paths. With leaf_link_unsafe false,
// a link as the last name is reported under the caller's code with its errno.
Result<os::Fd, Fail> open_guarded(const Sys& s, const fs::path& real, int flags, const char* code,
                                  bool leaf_link_unsafe) {
    VORLO_TRY(Parent parent, open_parent(s, real, code));
    os::Fd fd(::openat(parent.dir.get(), parent.leaf.c_str(), flags));
    if (!fd) {
        const int e = errno;
        if (parent.guarded && leaf_link_unsafe && failed_on_link(parent.dir.get(), parent.leaf, e))
            return unexpected(fail_path("PATH_UNSAFE_SYMLINK", real));
        return unexpected(fail_error(code, real, e));
    }
    return fd;
}

// Exactly one callback runs, if the opens before it succeed: named for an unguarded path,
// on_handle for a guarded one. Both must make the same change, return 0 on success and leave the
// cause in errno otherwise.
Result<void, Fail> change_at(const Sys& s, const fs::path& real, const char* code,
                             const std::function<int(int dir, const char* leaf)>& named,
                             const std::function<int(int fd)>& on_handle) {
    VORLO_TRY(Parent parent, open_parent(s, real, code));
    if (!parent.guarded) {
        if (named(parent.dir.get(), parent.leaf.c_str()) != 0) return unexpected(fail_error(code, real, errno));
        return {};
    }
    // The change goes through a handle, so swapping the name for a link after this open cannot
    // redirect it.
    os::Fd fd(::openat(parent.dir.get(), parent.leaf.c_str(), kNoFollowOpen));
    if (!fd) {
        const int e = errno;
        if (failed_on_link(parent.dir.get(), parent.leaf, e)) return unexpected(fail_path("PATH_UNSAFE_SYMLINK", real));
        return unexpected(fail_error(code, real, e));
    }
    if (on_handle(fd.get()) != 0) return unexpected(fail_error(code, real, errno));
    return {};
}

// The caller keeps ownership of fd. On false errno holds the cause, and out may be untouched or
// hold part of the file, so it must not be used.
bool read_regular(int fd, std::uint64_t cap, std::string& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // A file of exactly cap bytes is accepted.
    if (static_cast<std::uint64_t>(st.st_size) > cap) {
        errno = EFBIG;
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        auto n = os::read_some(fd, buf, sizeof buf);
        if (!n) {
            errno = n.error().err;
            return false;
        }
        if (*n == 0) return true;
        out.append(buf, *n);
        // A file that grows while it is read is held to the same cap.
        if (out.size() > cap) {
            errno = EFBIG;
            return false;
        }
    }
}

}  // namespace sys_detail

}  // namespace vorlo
