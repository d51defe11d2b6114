// Groups of files: on disk in real mode, in side files in fixture mode.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "sys_io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace sys_detail {

// An unsigned 32-bit decimal number, a leading "+" accepted.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto v = text::parse_unsigned(s, 0xffffffffu);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace sys_detail

namespace {

fs::path side_file(const fs::path& disk) {
    fs::path p = disk;
    p += kFixtureGidSuffix;
    return p;
}

}  // namespace

std::optional<std::uint32_t> Sys::disk_gid(const fs::path& path) const {
    struct stat st {};
    if (::lstat(this->fs(path).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_gid);
}

std::optional<std::uint32_t> Sys::file_group(const fs::path& path) const {
    if (root_) {
        fs::path side = side_file(this->fs(path));
        auto bytes = sys_detail::read_whole(side);
        if (bytes) {
            if (!text::valid_utf8(*bytes)) return std::nullopt;
            return sys_detail::parse_u32(text::trim_unicode(*bytes));
        }
        // Only a missing side file falls back to the disk.
        if (errno != ENOENT) return std::nullopt;
    }
    return disk_gid(path);
}

Result<void, Fail> Sys::set_group(const fs::path& path, std::uint32_t gid) const {
    if (dry_run_) {
        step("chgrp " + std::to_string(gid) + " " + path_text(path));
        return {};
    }
    fs::path disk = this->fs(path);
    if (root_) {
        if (!sys_detail::write_whole(side_file(disk), std::to_string(gid)))
            return unexpected(fail_error_only("CHGRP_FAILED", errno));
        return {};
    }
    if (::chown(disk.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        return unexpected(fail_error("CHGRP_FAILED", path, errno));
    return {};
}

}  // namespace vorlo
