// The fixture side's paths, owners, groups, marks and link modes: what a Mac
// keeps in its file system (owners, groups, a link's own mode) the fixture
// keeps in its ledger and in side files beside the files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "fixture_side.hpp"
#include "os/io.hpp"
#include "sys_inside.hpp"
#include "sys_io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

// Up to four octal digits.
std::optional<std::uint32_t> parse_mode(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        v = v * 8 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
}

bool has_suffix(std::string_view name, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return name.size() > n && name.substr(name.size() - n) == suffix;
}

fs::path side_file(const fs::path& real, const char* suffix) {
    fs::path p = real;
    p += suffix;
    return p;
}

}  // namespace

fs::path FixtureSide::fs(const path& real) const {
    // Split at "/" by hand: "." pieces inside the path and empty pieces are
    // skipped, a leading "." of a relative path is kept. A ".." would climb
    // out of the root, so a path holding one maps to a name no file system
    // takes (longer than any file name may be): nothing at or below it can
    // be read, made or removed, and appending to it cannot leave the root.
    if (sys_detail::has_dotdot(real)) return store_.root() / sys_detail::kUnmappable;
    const std::string& p = real.native();
    fs::path out = store_.root();
    size_t i = 0;
    while (i <= p.size()) {
        size_t slash = p.find('/', i);
        if (slash == std::string::npos) slash = p.size();
        std::string piece = p.substr(i, slash - i);
        const bool leading_dot = i == 0 && piece == ".";
        if (!piece.empty() && (piece != "." || leading_dot)) out /= piece;
        i = slash + 1;
    }
    return out;
}

bool FixtureSide::refuses(const path& real) const { return sys_detail::has_dotdot(real); }

Result<void, Fail> FixtureSide::own(const Sys& s, int, const path& real, Owner owner) const {
    // The real path goes into the owner ledger, which stands for the owners
    // a Mac would keep.
    return store_.append(fixture_key::kOwners, path_text(real) + "\t" + s.owner_text(owner));
}

bool FixtureSide::hides(std::string_view name) const {
    return has_suffix(name, kFixtureGidSuffix) || has_suffix(name, kFixtureLinkModeSuffix);
}

std::optional<std::uint32_t> FixtureSide::mode(const Sys& s, const path& p) const {
    if (is_symlink(s, p)) {
        // A link's own mode is in its side file.
        const fs::path side = side_file(p, kFixtureLinkModeSuffix);
        if (auto fd = sys_detail::walk_open(s, side, sys_detail::kNoFollowOpen, sys_detail::kNoFollowOpen)) {
            std::string bytes;
            if (sys_detail::read_regular(fd->get(), 64, bytes)) {
                if (auto m = parse_mode(text::trim_ascii(bytes))) return *m;
            }
        }
    }
    return DiskSide::mode(s, p);
}

Result<std::uint32_t, Fail> FixtureSide::mark_file(Sys& s, const path& p, std::uint32_t gid,
                                                   const std::vector<std::uint32_t>&) {
    // No handle and no owner check: the group goes into the side file.
    return sys_detail::mark_through(s, p, gid);
}

Result<bool, Fail> FixtureSide::unmark_file(Sys& s, const path& p, std::uint32_t, std::uint32_t,
                                            const std::vector<std::uint32_t>&) {
    VORLO_TRY_VOID(sys_detail::unset_mark_bit(s, p));
    // The recorded group goes; a failure is of no matter.
    if (auto parent = sys_detail::walk_parent(s, side_file(p, kFixtureGidSuffix)))
        ::unlinkat(parent->dir.get(), parent->leaf.c_str(), 0);
    return true;
}

bool FixtureSide::chmod_link_755(Sys& s, const path& p) {
    // The link's mode goes into its side file, which `mode` reads.
    if (!is_symlink(s, p)) return false;
    auto parent = sys_detail::walk_parent(s, side_file(p, kFixtureLinkModeSuffix));
    if (!parent) return false;
    os::Fd fd(::openat(parent->dir.get(), parent->leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0644));
    return fd && os::write_all(fd.get(), "0755");
}

Result<void, Fail> FixtureSide::chmod_user_file(Sys& s, const path& p, std::uint32_t mode) {
    return sys_detail::chmod_regular(s, p, mode);
}

std::optional<std::uint32_t> FixtureSide::file_group(const Sys& s, const path& p) const {
    auto fd = sys_detail::walk_open(s, side_file(p, kFixtureGidSuffix), sys_detail::kNoFollowOpen,
                                    sys_detail::kNoFollowOpen);
    if (fd) {
        std::string bytes;
        if (!sys_detail::read_regular(fd->get(), 64, bytes) || !text::valid_utf8(bytes)) return std::nullopt;
        return sys_detail::parse_u32(text::trim_unicode(bytes));
    }
    // Only a missing side file falls back to the disk.
    if (fd.error() != ENOENT) return std::nullopt;
    return disk_gid(s, p);
}

Result<void, Fail> FixtureSide::set_group(Sys& s, const path& p, std::uint32_t gid) {
    const fs::path side = side_file(p, kFixtureGidSuffix);
    auto parent = sys_detail::walk_parent(s, side);
    if (!parent) {
        if (parent.error() == ELOOP && sys_detail::trusted_base(s, side))
            return unexpected(fail_path("PATH_UNSAFE_SYMLINK", p));
        return unexpected(fail_error_only("CHGRP_FAILED", parent.error()));
    }
    os::Fd fd(::openat(parent->dir.get(), parent->leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0666));
    if (!fd) return unexpected(fail_error_only("CHGRP_FAILED", errno));
    if (auto w = os::write_all(fd.get(), std::to_string(gid)); !w)
        return unexpected(fail_error_only("CHGRP_FAILED", w.error().err));
    return {};
}

bool FixtureSide::owned_by_root(const Sys&, const path& p, std::optional<std::uint32_t> group) const {
    const std::string want = group ? "root:" + std::to_string(*group) : "root:wheel";
    return store_.ledger_owner(p) == want;
}

bool FixtureSide::signed_by_team(const Sys& s, const path& p, std::string_view) const {
    auto bytes = s.read(p);
    return bytes && bytes->find(kFixtureSignedMarker) != std::string::npos;
}

fs::path FixtureSide::program(const Sys& s, const path& installed, const std::vector<path>& stand_ins) const {
    const fs::path mapped = fs(installed);
    if (is_regular_file(s, installed) || stand_ins.empty()) return mapped;
    return stand_ins.front();
}

bool FixtureSide::program_trusted(const path& on_disk) const {
    struct stat st {};
    return ::stat(on_disk.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vorlo
