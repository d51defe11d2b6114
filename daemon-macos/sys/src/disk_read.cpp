// Reading a disk through Sys: whole files (regular files only, bounded, never
// blocking) and what a path is.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "disk_side.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

bool lstat_of(const fs::path& disk, struct stat& st) { return ::lstat(disk.c_str(), &st) == 0; }

}  // namespace

Result<std::string, Fail> DiskSide::read(const Sys& s, const path& p) const {
    // A FIFO or a device must not hang the daemon: non-blocking, regular
    // files only. Below a trusted folder no link is followed at all; system
    // paths elsewhere (only root changes them) may be links.
    auto opened = sys_detail::walk_open(s, p, sys_detail::kNoFollowOpen, sys_detail::kReadOpen);
    if (!opened) return unexpected(fail_error_only("READ_FAILED", opened.error()));
    std::string out;
    if (!sys_detail::read_regular(opened->get(), Sys::kReadCap, out))
        return unexpected(fail_error_only("READ_FAILED", errno));
    return out;
}

std::optional<Result<std::string, Fail>> DiskSide::read_back(const Sys& s, const path& p) const { return read(s, p); }

bool DiskSide::exists(const Sys&, const path& p) const {
    struct stat st {};
    return lstat_of(this->fs(p), st);
}

bool DiskSide::is_dir(const Sys&, const path& p) const {
    struct stat st {};
    return lstat_of(this->fs(p), st) && S_ISDIR(st.st_mode);
}

bool DiskSide::is_regular_file(const Sys&, const path& p) const {
    struct stat st {};
    return lstat_of(this->fs(p), st) && S_ISREG(st.st_mode);
}

std::optional<std::uint32_t> DiskSide::mode(const Sys&, const path& p) const {
    struct stat st {};
    if (!lstat_of(this->fs(p), st)) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_mode & 07777);
}

bool DiskSide::is_symlink(const Sys&, const path& p) const {
    struct stat st {};
    return lstat_of(this->fs(p), st) && S_ISLNK(st.st_mode);
}

std::optional<fs::path> DiskSide::read_link(const Sys&, const path& p) const {
    std::error_code ec;
    fs::path target = fs::read_symlink(this->fs(p), ec);
    if (ec) return std::nullopt;
    return target;
}

std::vector<fs::path> DiskSide::list_dir(const Sys&, const path& p) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(this->fs(p).c_str());
    if (!dir) return {};
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || hides(name)) continue;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());  // byte order
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(p / n);
    return out;
}

std::optional<std::uint32_t> DiskSide::disk_gid(const Sys&, const path& p) const {
    struct stat st {};
    if (!lstat_of(this->fs(p), st)) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_gid);
}

}  // namespace vorlo
