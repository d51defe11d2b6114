// Reading through Sys: whole files (regular files only, bounded, never
// blocking) and what a path is.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

// The work is split in two: walk_open settles which folder and which last name are meant and opens
// that, then read_regular checks the open handle and reads from it. The file type is thus judged
// on the very file that gets read, not on a name that could change in between.
Result<std::string, Fail> Sys::read(const fs::path& path) const {
    // A FIFO or a device must not hang the daemon: non-blocking, regular
    // files only. Below a trusted folder no link is followed at all; system
    // paths elsewhere (only root changes them) may be links.
    auto opened = sys_detail::walk_open(*this, path, sys_detail::kNoFollowOpen, sys_detail::kReadOpen);
    if (!opened) return unexpected(fail_error_only("READ_FAILED", opened.error()));
    std::string out;
    // read_regular sets errno on each of its false returns, EFBIG for a file above kReadCap
    // included, so errno is the cause here.
    if (!sys_detail::read_regular(opened->get(), kReadCap, out)) return unexpected(fail_error_only("READ_FAILED", errno));
    return out;
}

Result<std::string, Fail> Sys::read_string(const fs::path& path) const {
    auto bytes = VORLO_TRY(read(path));
    // No system call has failed at this point, so EILSEQ is supplied by hand to give the error a
    // cause. A failure inside read has already been passed on unchanged.
    if (!text::valid_utf8(bytes)) return unexpected(fail_error_only("READ_FAILED", EILSEQ));
    return bytes;
}

// Nothing at all means plan mode, where nothing was written and the disk would still show the old
// state. A read that was tried and failed comes back as a present value holding the Fail, so
// callers must tell the two apart.
std::optional<Result<std::string, Fail>> Sys::read_back(const fs::path& path) const {
    if (plan_) return std::nullopt;
    return read(path);
}

namespace {

// lstat describes a link itself, not its target. For the queries below, a dangling link therefore
// exists, and a link to a folder is neither a folder nor a regular file.
bool lstat_of(const fs::path& disk, struct stat& st) { return ::lstat(disk.c_str(), &st) == 0; }

// Up to four octal digits.
std::optional<std::uint32_t> parse_mode(std::string_view text) {
    // Four octal digits reach at most 07777, so the sum cannot overflow and holds nothing but mode
    // bits.
    if (text.empty() || text.size() > 4) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        // "644" runs 6, then 6 * 8 + 4 = 52, then 52 * 8 + 4 = 420, which is 0644.
        v = v * 8 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

bool ends_with(const std::string& name, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    // The strict comparison leaves out a name that is nothing but the suffix; such an entry stays
    // in the listing.
    return name.size() > n && name.compare(name.size() - n, std::string::npos, suffix) == 0;
}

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
    // In fixture mode a link's mode comes from a side file next to it. If that file is absent,
    // longer than 64 bytes or not an octal mode, the link's own lstat mode is the answer.
    if (store_ && S_ISLNK(st.st_mode)) {
        fs::path side = path;
        side += kFixtureLinkModeSuffix;
        if (auto fd = sys_detail::walk_open(*this, side, sys_detail::kNoFollowOpen, sys_detail::kNoFollowOpen)) {
            std::string bytes;
            if (sys_detail::read_regular(fd->get(), 64, bytes)) {
                if (auto m = parse_mode(text::trim_ascii(bytes))) return *m;
            }
        }
    }
    // The mask drops the file type and keeps setuid, setgid and sticky along with the permissions.
    return static_cast<std::uint32_t>(st.st_mode & 07777);
}

bool Sys::is_symlink(const fs::path& path) const {
    struct stat st {};
    return lstat_of(this->fs(path), st) && S_ISLNK(st.st_mode);
}

// The target is returned as stored in the link, so it may be relative or dangling. A missing path
// and a path that is not a link both give nothing.
std::optional<fs::path> Sys::read_link(const fs::path& path) const {
    std::error_code ec;
    fs::path target = fs::read_symlink(this->fs(path), ec);
    if (ec) return std::nullopt;
    return target;
}

// A folder that cannot be opened gives the same empty list as an empty one. The results are built
// on the path as given, not on its place on disk, so they can be passed back to the other methods
// here.
std::vector<fs::path> Sys::list_dir(const fs::path& path) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(this->fs(path).c_str());
    if (!dir) return {};
    while (struct dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // The fixture's side files are its bookkeeping, not the machine's files.
        if (store_ && (ends_with(name, kFixtureGidSuffix) || ends_with(name, kFixtureLinkModeSuffix))) continue;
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
