// File operations of Sys: reads, folders, atomic writes, modes, marks,
// the protected user's files, removals and the pf syntax check.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "sys_io.hpp"
#include "sys_spawn.hpp"

namespace vorlo {

namespace fs = std::filesystem;
using sys_detail::UniqueFd;

std::string IoError::text() const { return os_error_text(err); }
bool IoError::not_found() const { return err == ENOENT; }

// ---------------------------------------------------------------- reading

Result<std::string, IoError> Sys::read(const fs::path& path) const {
    auto bytes = sys_detail::read_whole(this->fs(path));
    if (!bytes) return unexpected(IoError{errno});
    return std::move(*bytes);
}

Result<std::string, IoError> Sys::read_string(const fs::path& path) const {
    auto bytes = read(path);
    if (!bytes) return bytes;
    if (!text::valid_utf8(*bytes)) return unexpected(IoError{EILSEQ});
    return bytes;
}

namespace {

bool lstat_of(const fs::path& disk, struct stat& st) { return ::lstat(disk.c_str(), &st) == 0; }

}  // namespace

bool Sys::exists(const fs::path& path) const {
    struct stat st {};
    return lstat_of(this->fs(path), st);
}

bool Sys::is_dir(const fs::path& path) const {
    struct stat st {};
    return lstat_of(this->fs(path), st) && S_ISDIR(st.st_mode);
}

bool Sys::is_regular_file(const fs::path& path) const {
    struct stat st {};
    return lstat_of(this->fs(path), st) && S_ISREG(st.st_mode);
}

std::optional<std::uint32_t> Sys::mode(const fs::path& path) const {
    struct stat st {};
    if (!lstat_of(this->fs(path), st)) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_mode & 07777);
}

bool Sys::is_symlink(const fs::path& path) const {
    struct stat st {};
    return lstat_of(this->fs(path), st) && S_ISLNK(st.st_mode);
}

std::optional<fs::path> Sys::read_link(const fs::path& path) const {
    std::error_code ec;
    fs::path target = fs::read_symlink(this->fs(path), ec);
    if (ec) return std::nullopt;
    return target;
}

std::vector<fs::path> Sys::list_dir(const fs::path& path) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(this->fs(path).c_str());
    if (!dir) return {};
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());  // byte order
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(path / n);
    return out;
}

// ---------------------------------------------------------------- folders

namespace {

// The part of a real path below an absolute folder, when there is one.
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

// Why an openat of one component without following links failed.
Fail component_failure(int dirfd, const fs::path& comp, int err, const fs::path& target,
                       const fs::path& comp_real, const fs::path& child_real, bool is_target,
                       const char* code) {
    struct stat st {};
    if (::fstatat(dirfd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return fail_path("PATH_UNSAFE_SYMLINK", target);
        if (!S_ISDIR(st.st_mode)) {
            if (is_target) return fail_path("PATH_UNSAFE_SYMLINK", target);
            return fail_error(code, child_real, ENOTDIR);
        }
    }
    return fail_error(code, comp_real, err);
}

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

// The part of a real path below the protected user's home, when there is one.
// Such paths are written for the user into a folder the user controls, so
// they are walked one component at a time without following any link.
std::optional<fs::path> Sys::below_home(const fs::path& real) const { return below(user_.home, real); }

// Opens the parent folder of a path below a base folder (the home), every
// component below the base opened without following links.
Result<int, Fail> Sys::open_user_parent(const fs::path& base, const fs::path& path, const fs::path& rel,
                                        const char* missing_code) const {
    UniqueFd cur(::open(this->fs(base).c_str(), kDirOpen));
    if (!cur) return unexpected(fail_error(missing_code, path, errno));
    std::vector<fs::path> comps(rel.begin(), rel.end());
    for (size_t k = 0; k + 1 < comps.size(); ++k) {
        UniqueFd next(::openat(cur.get(), comps[k].c_str(), kDirOpen | O_NOFOLLOW));
        if (!next) {
            int e = errno;
            struct stat st {};
            if (::fstatat(cur.get(), comps[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return unexpected(fail_path("PATH_UNSAFE_SYMLINK", path));
            return unexpected(fail_error(missing_code, path, e));
        }
        cur = std::move(next);
    }
    return cur.release();
}

// ensure_dir for a folder below the home: created and checked through
// handles, a link at any component refused.
Result<void, Fail> Sys::ensure_user_dir(const fs::path& path, std::uint32_t mode, const fs::path& rel) const {
    fs::path home(user_.home);
    UniqueFd cur(::open(this->fs(home).c_str(), kDirOpen));
    if (!cur && errno == ENOENT) {
        // A missing home and its missing parents are made like any other
        // intermediate folder (0755, root:wheel).
        if (auto r = make_missing(home, false); !r) return r;
        cur = UniqueFd(::open(this->fs(home).c_str(), kDirOpen));
    }
    if (!cur) return unexpected(fail_error("MKDIR_FAILED", home, errno));
    std::vector<fs::path> comps(rel.begin(), rel.end());
    fs::path real = home;
    for (size_t k = 0; k < comps.size(); ++k) {
        const bool is_target = k + 1 == comps.size();
        real /= comps[k];
        const fs::path child = is_target ? real : real / comps[k + 1];
        bool created = false;
        UniqueFd next(::openat(cur.get(), comps[k].c_str(), kDirOpen | O_NOFOLLOW));
        if (!next && errno == ENOENT) {
            if (::mkdirat(cur.get(), comps[k].c_str(), 0777) == 0)
                created = true;
            else if (errno != EEXIST)
                return unexpected(fail_error("MKDIR_FAILED", real, errno));
            next = UniqueFd(::openat(cur.get(), comps[k].c_str(), kDirOpen | O_NOFOLLOW));
        }
        if (!next)
            return unexpected(component_failure(cur.get(), comps[k], errno, path, real, child, is_target,
                                                "MKDIR_FAILED"));
        if (created && !is_target) {
            if (::fchmod(next.get(), 0755) != 0) return unexpected(fail_error_only("MKDIR_FAILED", errno));
            if (auto r = apply_owner_fd(next.get(), real, Owner::root_wheel()); !r) return r;
        }
        cur = std::move(next);
    }
    if (auto r = apply_owner_fd(cur.get(), path, Owner::user()); !r) return r;
    if (::fchmod(cur.get(), static_cast<mode_t>(mode)) != 0)
        return unexpected(fail_error_only("MKDIR_FAILED", errno));
    return {};
}

namespace {

// A path without trailing "/" and "." pieces ("/a/b/." is "/a/b").
fs::path without_trailing(fs::path p) {
    while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
    return p;
}

// The folder that holds a path: "/a/b/" and "/a/./b" are both in "/a", so
// that no ancestor is made twice under two spellings.
fs::path parent_of(const fs::path& p) { return without_trailing(without_trailing(p).parent_path()); }

}  // namespace

// Creates the missing folders from the topmost down to the path; all but a
// missing target (is_target) get 0755 and root:wheel.
Result<void, Fail> Sys::make_missing(const fs::path& path, bool is_target) const {
    std::vector<fs::path> missing;
    for (fs::path p = path; !exists(p);) {
        missing.push_back(p);
        fs::path parent = parent_of(p);
        if (parent.empty() || parent == p) break;
        p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        fs::path disk = this->fs(*it);
        if (::mkdir(disk.c_str(), 0777) != 0) return unexpected(fail_error("MKDIR_FAILED", *it, errno));
        if (is_target && *it == path) continue;
        if (::chmod(disk.c_str(), 0755) != 0) return unexpected(fail_error_only("MKDIR_FAILED", errno));
        if (auto r = apply_owner(disk, *it, Owner::root_wheel(), true); !r) return r;
    }
    return {};
}

Result<void, Fail> Sys::ensure_dir(const fs::path& given, std::uint32_t mode, Owner owner) const {
    // "/a/link/" would name the link's target; "/a/link" is checked as itself.
    const fs::path path = without_trailing(given);
    if (dry_run_) {
        if (!is_dir(path))
            step("mkdir " + path_text(path) + " (" + sys::mode_text(mode) + " " + owner_text(owner) + ")");
        return {};
    }
    if (owner.kind == Owner::Kind::User) {
        if (auto rel = below_home(path)) return ensure_user_dir(path, mode, *rel);
    }

    if (auto r = make_missing(path, true); !r) return r;
    if (!is_dir(path)) return unexpected(fail_path("PATH_UNSAFE_SYMLINK", path));
    fs::path disk = this->fs(path);
    if (auto r = apply_owner(disk, path, owner, true); !r) return r;
    if (::chmod(disk.c_str(), static_cast<mode_t>(mode)) != 0)
        return unexpected(fail_error_only("MKDIR_FAILED", errno));
    return {};
}

Result<void, Fail> Sys::ensure_shared_dir(const fs::path& path) const {
    struct stat st {};
    if (::stat(this->fs(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ensure_dir(path, 0755, Owner::root_wheel());
}

void Sys::remove_dir_if_empty(const fs::path& path) const {
    if (dry_run_) {
        if (is_dir(path)) step("rmdir (if empty) " + path_text(path));
        return;
    }
    ::rmdir(this->fs(path).c_str());
}

// ---------------------------------------------------------------- writes

Result<void, Fail> Sys::write_atomic(const fs::path& path, std::string_view bytes, std::uint32_t mode,
                                     Owner owner) const {
    if (dry_run_) {
        step("write " + path_text(path) + " (" + sys::mode_text(mode) + " " + owner_text(owner) + ")");
        return {};
    }
    fs::path disk = this->fs(path);
    while (disk.has_relative_path() && disk.filename().empty()) disk = disk.parent_path();  // "a/b/" is "a/b"
    struct stat st {};
    if (lstat_of(disk, st) && S_ISLNK(st.st_mode)) return unexpected(fail_path("PATH_UNSAFE_SYMLINK", path));
    if (!disk.has_relative_path()) return unexpected(fail_path("WRITE_FAILED", path));

    const fs::path name = disk.filename();
    UniqueFd parent;
    std::optional<fs::path> rel;
    if (owner.kind == Owner::Kind::User) rel = below_home(path);
    if (rel) {
        auto fd = open_user_parent(user_.home, path, *rel, "WRITE_FAILED");
        if (!fd) return unexpected(fd.error());
        parent = UniqueFd(*fd);
        if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return unexpected(fail_path("PATH_UNSAFE_SYMLINK", path));
    } else {
        fs::path dir = disk.parent_path();
        if (dir.empty()) dir = ".";
        parent = UniqueFd(::open(dir.c_str(), kDirOpen));
        if (!parent) return unexpected(fail_error("WRITE_FAILED", path, errno));
    }

    const std::uint64_t n = tmp_counter_++;
    const std::string tmp = "." + text::utf8_lossy(name.native()) + ".vastel-tmp-" +
                            std::to_string(::getpid()) + "-" + std::to_string(n);
    UniqueFd file(::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return unexpected(fail_error("WRITE_FAILED", path, errno));

    auto fail_and_clean = [&](Fail f) -> Result<void, Fail> {
        file.reset();
        ::unlinkat(parent.get(), tmp.c_str(), 0);
        return unexpected(std::move(f));
    };
    if (!sys_detail::write_all(file.get(), bytes) || ::fsync(file.get()) != 0)
        return fail_and_clean(fail_error("WRITE_FAILED", path, errno));
    // Owner and mode through the handle: the folder may be writable by
    // someone who could swap the temporary name for a link.
    if (auto r = apply_owner_fd(file.get(), path, owner); !r) return fail_and_clean(r.error());
    if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0)
        return fail_and_clean(fail_error("WRITE_FAILED", path, errno));
    if (::renameat(parent.get(), tmp.c_str(), parent.get(), name.c_str()) != 0)
        return fail_and_clean(fail_error("WRITE_FAILED", path, errno));
    return {};
}

Result<void, Fail> Sys::install_file(const fs::path& source, const fs::path& target, std::uint32_t mode,
                                     Owner owner) const {
    auto bytes = sys_detail::read_whole(source);
    if (!bytes) return unexpected(fail_error("PAYLOAD_READ_FAILED", source, errno));
    return write_atomic(target, *bytes, mode, owner);
}

// ---------------------------------------------------------------- modes and marks

Result<void, Fail> Sys::set_mode(const fs::path& path, std::uint32_t mode) const {
    if (dry_run_) {
        step("chmod " + sys::mode_text(mode) + " " + path_text(path));
        return {};
    }
    if (::chmod(this->fs(path).c_str(), static_cast<mode_t>(mode)) != 0)
        return unexpected(fail_error("CHMOD_FAILED", path, errno));
    return {};
}

namespace {

constexpr int kNoFollowOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Folders outside the home that a user may be able to change (admin users
// write "/Applications"); marks and link modes below them are walked too.
constexpr const char* kUserWritableBase = "/Applications";

}  // namespace

// Opens a path for a change through its handle. Below the home or
// "/Applications" every folder on the way is opened without following links,
// so a folder swapped for a link after a check cannot redirect the change;
// the final component is opened with the given flags.
Result<int, Fail> Sys::open_guarded(const fs::path& path, int flags, const char* code) const {
    fs::path base = user_.home;
    std::optional<fs::path> rel = below(base, path);
    if (!rel) {
        base = kUserWritableBase;
        rel = below(base, path);
    }
    if (!rel) {
        UniqueFd fd(::open(this->fs(path).c_str(), flags));
        if (!fd) return unexpected(fail_error(code, path, errno));
        return fd.release();
    }
    auto parent = open_user_parent(base, path, *rel, code);
    if (!parent) return unexpected(parent.error());
    UniqueFd dir(*parent);
    UniqueFd fd(::openat(dir.get(), rel->filename().c_str(), flags));
    if (!fd) return unexpected(fail_error(code, path, errno));
    return fd.release();
}

Result<std::uint32_t, Fail> Sys::mark_file(const fs::path& path, std::uint32_t gid,
                                           const std::vector<std::uint32_t>& allowed_uids) const {
    if (dry_run_ || root_) {
        std::uint32_t previous = file_group(path).value_or(0);
        auto m = mode(path);
        if (auto r = set_group(path, gid); !r) return unexpected(r.error());
        if (auto r = set_mode(path, m ? (*m | 02000) : 02755); !r) return unexpected(r.error());
        return previous;
    }
    auto opened = open_guarded(path, kNoFollowOpen, "MARK_OPEN_FAILED");
    if (!opened) return unexpected(opened.error());
    UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(fail_error("MARK_STAT_FAILED", path, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_path("PATH_NOT_REGULAR", path));
    const auto owner_uid = static_cast<std::uint32_t>(st.st_uid);
    if (std::find(allowed_uids.begin(), allowed_uids.end(), owner_uid) == allowed_uids.end())
        return unexpected(fail_owner("PATH_OWNER_UNEXPECTED", path, owner_uid));
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        return unexpected(fail_error("CHGRP_FAILED", path, errno));
    // The bits read before the group change: a chown may clear setuid.
    if (::fchmod(fd.get(), static_cast<mode_t>((st.st_mode & 07777) | 02000)) != 0)
        return unexpected(fail_error("CHMOD_FAILED", path, errno));
    return static_cast<std::uint32_t>(st.st_gid);
}

Result<bool, Fail> Sys::unmark_file(const fs::path& path, std::uint32_t gid, std::uint32_t restore_gid,
                                    const std::vector<std::uint32_t>& allowed_uids) const {
    if (dry_run_ || root_) {
        auto m = mode(path);
        if (auto r = set_mode(path, m ? (*m & ~02000u) : 0755); !r) return unexpected(r.error());
        if (!root_) {
            if (auto r = set_group(path, restore_gid); !r) return unexpected(r.error());
        } else if (!dry_run_) {
            fs::path side = this->fs(path);
            side += kFixtureGidSuffix;
            ::unlink(side.c_str());  // the recorded group goes; a failure is of no matter
        }
        return true;
    }
    // One handle, reached without links, checked before anything changes: the
    // user can swap the file for a link to any other file at any moment.
    auto opened = open_guarded(path, kNoFollowOpen, "MARK_OPEN_FAILED");
    if (!opened) return false;
    UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint32_t>(st.st_gid) != gid)
        return false;
    const auto owner_uid = static_cast<std::uint32_t>(st.st_uid);
    if (std::find(allowed_uids.begin(), allowed_uids.end(), owner_uid) == allowed_uids.end()) return false;
    // Group first, then the bits read before: a chown may clear setuid.
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(restore_gid)) != 0)
        return unexpected(fail_error("CHGRP_FAILED", path, errno));
    if (::fchmod(fd.get(), static_cast<mode_t>(st.st_mode & 07777 & ~02000u)) != 0)
        return unexpected(fail_error("CHMOD_FAILED", path, errno));
    return true;
}

bool Sys::chmod_link_755(const fs::path& path) const {
    if (dry_run_) {
        step("chmod -h 755 " + path_text(path));
        return true;
    }
#if defined(__APPLE__)
    // The link itself through a handle (O_SYMLINK), never a path that a
    // swapped link or folder would lead to another file.
    auto opened = open_guarded(path, O_RDONLY | O_SYMLINK | O_NONBLOCK | O_CLOEXEC, "CHMOD_FAILED");
    if (!opened) return false;
    UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::fchmod(fd.get(), 0755) == 0;
#else
    return false;  // links have no mode of their own here
#endif
}

// ---------------------------------------------------------------- the user's files

Result<std::string, Fail> Sys::read_user_file(const fs::path& path, std::uint64_t max_bytes) const {
    const fs::path disk = this->fs(path);
    struct stat st {};
    if (!lstat_of(disk, st)) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    auto check = [&](const struct stat& s) -> std::optional<Fail> {
        if (!S_ISREG(s.st_mode)) return fail_path("USER_FILE_NOT_REGULAR", path);
        const auto uid = static_cast<std::uint32_t>(s.st_uid);
        if (!root_ && uid != 0 && uid != user_.uid) return fail_owner("USER_FILE_OWNER_UNEXPECTED", path, uid);
        if (static_cast<std::uint64_t>(s.st_size) > max_bytes) return fail_path("USER_FILE_TOO_LARGE", path);
        return std::nullopt;
    };
    if (auto f = check(st)) return unexpected(std::move(*f));
    // Read through a handle opened without following links, and check that
    // it is the file just inspected, so the name cannot be swapped between.
    UniqueFd fd(::open(disk.c_str(), kNoFollowOpen));
    if (!fd) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    struct stat hst {};
    if (::fstat(fd.get(), &hst) != 0) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    if (hst.st_dev != st.st_dev || hst.st_ino != st.st_ino) return unexpected(fail_path("USER_FILE_NOT_REGULAR", path));
    if (auto f = check(hst)) return unexpected(std::move(*f));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
        }
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
        if (out.size() > max_bytes) return unexpected(fail_path("USER_FILE_TOO_LARGE", path));
    }
    return out;
}

Result<void, Fail> Sys::chmod_user_file(const fs::path& path, std::uint32_t mode) const {
    if (dry_run_ || root_) {
        if (!is_regular_file(path)) return unexpected(fail_path("PATH_NOT_REGULAR", path));
        return set_mode(path, mode);
    }
    UniqueFd fd(::open(this->fs(path).c_str(), kNoFollowOpen));
    if (!fd) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(fail_error("USER_FILE_UNREADABLE", path, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(fail_path("PATH_NOT_REGULAR", path));
    const auto uid = static_cast<std::uint32_t>(st.st_uid);
    if (uid != user_.uid) return unexpected(fail_owner("USER_FILE_OWNER_UNEXPECTED", path, uid));
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
        return unexpected(fail_error("CHMOD_FAILED", path, errno));
    return {};
}

// ---------------------------------------------------------------- removals

Result<void, Fail> Sys::remove_file(const fs::path& path) const {
    if (!exists(path)) return {};
    if (dry_run_) {
        step("remove " + path_text(path));
        return {};
    }
    if (::unlink(this->fs(path).c_str()) != 0) return unexpected(fail_error("REMOVE_FAILED", path, errno));
    return {};
}

Result<void, Fail> Sys::remove_tree(const fs::path& path) const {
    const fs::path disk = this->fs(path);
    struct stat st {};
    if (!lstat_of(disk, st)) return {};
    if (dry_run_) {
        step("remove -r " + path_text(path));
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(disk, ec);  // links inside are removed, not followed
        if (ec) return unexpected(fail_error("REMOVE_FAILED", path, ec.value()));
        return {};
    }
    if (::unlink(disk.c_str()) != 0) return unexpected(fail_error("REMOVE_FAILED", path, errno));
    return {};
}

// ---------------------------------------------------------------- pf

namespace {

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

PfCheck Sys::pf_syntax_check(std::string_view rules) const {
    if (dry_run_) {
        step("run /sbin/pfctl -nf - (parse check)");
        return PfCheck::skipped("dry-run");
    }
    if (!root_) {
        RunOutcome out = run_input({"/sbin/pfctl", "-nf", "-"}, rules);
        if (out.ok) return PfCheck::accepted();
        if (out.stdout_text.empty()) return PfCheck::rejected("pfctl -nf refused the rules");
        return PfCheck::rejected(first_line(out.stdout_text));
    }

    // Fixture mode: the machine's own pfctl checks a copy in the store.
    auto result = [&]() -> PfCheck {
        struct stat st {};
        if (::stat("/sbin/pfctl", &st) != 0) return PfCheck::skipped("no /sbin/pfctl");
        std::error_code ec;
        fs::create_directories(*root_ / kFixtureStoreDir, ec);
        if (ec) return PfCheck::skipped("fixture write failed: " + os_error_text(ec.value()));
        fs::path conf = *fixture_path(fixture_key::kPfctlCheckConf);
        if (!sys_detail::write_whole(conf, rules))
            return PfCheck::skipped("fixture write failed: " + os_error_text(errno));
        auto r = sys_detail::spawn_tool({"/sbin/pfctl", "-n", "-f", conf.string()}, std::nullopt, true);
        if (!r.started) return PfCheck::skipped("pfctl not runnable: " + os_error_text(r.start_error));
        if (r.exited_zero) return PfCheck::accepted();
        std::string line = first_line(text::utf8_lossy(r.err));
        if (line.find("Permission denied") != std::string::npos ||
            line.find("Operation not permitted") != std::string::npos)
            return PfCheck::skipped("no permission: " + line);
        return PfCheck::rejected(line);
    }();
    std::string log = result.kind == PfCheck::Kind::Accepted   ? std::string("OK")
                      : result.kind == PfCheck::Kind::Rejected ? "FAIL " + result.text
                                                               : "SKIPPED " + result.text;
    (void)append_fixture(fixture_key::kPfctlCheckLog, log);
    return result;
}

}  // namespace vorlo
