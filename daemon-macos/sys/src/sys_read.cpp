// Reading through Sys: whole files (regular files only, bounded, never
// blocking) and what a path is.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

std::string IoError::text() const { return os_error_text(err); }
bool IoError::not_found() const { return err == ENOENT; }

Result<std::string, IoError> Sys::read(const fs::path& path) const {
    // A FIFO or a device must not hang the daemon: non-blocking, regular
    // files only. Below a trusted folder no link is followed at all; system
    // paths elsewhere (only root changes them) may be links.
    auto opened = sys_detail::walk_open(*this, path, sys_detail::kNoFollowOpen, sys_detail::kReadOpen);
    if (!opened) return unexpected(IoError{opened.error()});
    std::string out;
    if (!sys_detail::read_regular(opened->get(), kReadCap, out)) return unexpected(IoError{errno});
    return out;
}

Result<std::string, IoError> Sys::read_string(const fs::path& path) const {
    auto bytes = read(path);
    if (!bytes) return bytes;
    if (!text::valid_utf8(*bytes)) return unexpected(IoError{EILSEQ});
    return bytes;
}

std::optional<Result<std::string, IoError>> Sys::read_back(const fs::path& path) const {
    if (plan_) return std::nullopt;
    return read(path);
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
        // The fixture's group side files are its bookkeeping, not the machine's files.
        if (store_ && name.size() > std::strlen(kFixtureGidSuffix) &&
            name.compare(name.size() - std::strlen(kFixtureGidSuffix), std::string::npos, kFixtureGidSuffix) == 0)
            continue;
        names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());  // byte order
    std::vector<fs::path> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(path / n);
    return out;
}

}  // namespace vorlo
