// Groups: of files (on disk, or in side files in fixture mode) and in the
// directory service (dscl and dseditgroup, the store's answers in fixture
// mode, the command and a placeholder gid in a plan).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "daemon-macos/sys/group.hpp"
#include "sys_inside.hpp"
#include "os/io.hpp"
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

// Gid a plan gives a group it would create.
constexpr std::uint32_t kPlannedGid = 701;

fs::path side_file(const fs::path& real) {
    fs::path p = real;
    p += kFixtureGidSuffix;
    return p;
}

}  // namespace

// ---------------------------------------------------------------- groups of files

std::optional<std::uint32_t> Sys::disk_gid(const fs::path& path) const {
    struct stat st {};
    if (::lstat(this->fs(path).c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_gid);
}

std::optional<std::uint32_t> Sys::file_group(const fs::path& path) const {
    if (store_) {
        auto fd = sys_detail::walk_open(*this, side_file(path), sys_detail::kNoFollowOpen, sys_detail::kNoFollowOpen);
        if (fd) {
            std::string bytes;
            if (!sys_detail::read_regular(fd->get(), 64, bytes) || !text::valid_utf8(bytes)) return std::nullopt;
            return sys_detail::parse_u32(text::trim_unicode(bytes));
        }
        // Only a missing side file falls back to the disk.
        if (fd.error() != ENOENT) return std::nullopt;
    }
    return disk_gid(path);
}

Result<void, Fail> Sys::set_group(const fs::path& path, std::uint32_t gid) {
    if (plan_) {
        step("chgrp " + std::to_string(gid) + " " + path_text(path));
        return {};
    }
    if (store_) {
        const fs::path side = side_file(path);
        auto parent = sys_detail::walk_parent(*this, side);
        if (!parent) {
            if (parent.error() == ELOOP && sys_detail::trusted_base(*this, side))
                return unexpected(fail_path("PATH_UNSAFE_SYMLINK", path));
            return unexpected(fail_error_only("CHGRP_FAILED", parent.error()));
        }
        os::Fd fd(::openat(parent->dir.get(), parent->leaf.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) return unexpected(fail_error_only("CHGRP_FAILED", errno));
        if (auto w = os::write_all(fd.get(), std::to_string(gid)); !w)
            return unexpected(fail_error_only("CHGRP_FAILED", w.error().err));
        return {};
    }
    VORLO_TRY(sys_detail::Parent parent, sys_detail::open_parent(*this, path, "CHGRP_FAILED"));
    if (!parent.guarded) {
        // Elsewhere the group is changed as named, a final link followed.
        if (::fchownat(parent.dir.get(), parent.leaf.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid), 0) != 0)
            return unexpected(fail_error("CHGRP_FAILED", path, errno));
        return {};
    }
    os::Fd fd(::openat(parent.dir.get(), parent.leaf.c_str(), sys_detail::kNoFollowOpen));
    if (!fd) {
        const int e = errno;
        if (sys_detail::failed_on_link(parent.dir.get(), parent.leaf, e))
            return unexpected(fail_path("PATH_UNSAFE_SYMLINK", path));
        return unexpected(fail_error("CHGRP_FAILED", path, e));
    }
    if (::fchown(fd.get(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0)
        return unexpected(fail_error("CHGRP_FAILED", path, errno));
    return {};
}

// ---------------------------------------------------------------- directory-service groups

namespace {

std::vector<std::string> create_argv(std::string_view id, std::string_view name) {
    return {"/usr/sbin/dseditgroup", "-o", "create", "-r", "Brenmoor " + std::string(id), std::string(name)};
}

}  // namespace

std::optional<std::uint32_t> Sys::group_gid(std::string_view name) const {
    if (store_) {
        auto v = store_->get(fixture_key::group(name));
        if (!v) return std::nullopt;
        return sys_detail::parse_u32(text::trim_unicode(*v));
    }
    // Read-only, so a plan asks the directory service too.
    auto answer = query({"/usr/bin/dscl", ".", "-read", "/Groups/" + std::string(name), "PrimaryGroupID"});
    if (!answer) return std::nullopt;
    return group::parse_primary_group_id(*answer);
}

Result<std::uint32_t, Fail> Sys::create_group(std::string_view id, std::string_view name) {
    if (plan_) {
        step("run /usr/sbin/dseditgroup -o create -r \"Brenmoor " + std::string(id) + "\" " + std::string(name));
        return kPlannedGid;
    }
    if (store_) {
        if (store_->has(fixture_key::kGroupCreateFail)) return unexpected(Fail("GROUP_SETUP_FAILED", std::string(name)));
        (void)run(create_argv(id, name));  // only logged
        store_->set(fixture_key::group(name), std::to_string(kPlannedGid));
    } else if (!run(create_argv(id, name)).ok) {
        return unexpected(Fail("GROUP_SETUP_FAILED", std::string(name)));
    }
    auto gid = group_gid(name);
    if (!gid) return unexpected(Fail("GROUP_SETUP_FAILED", std::string(name)));
    step("isolation group " + std::string(name) + " (" + std::to_string(*gid) + ") created");
    return *gid;
}

void Sys::delete_group(std::string_view name) {
    // A plan lists the deletion without asking whether the group exists.
    if (!plan_ && !group_gid(name)) return;
    (void)run({"/usr/sbin/dseditgroup", "-o", "delete", std::string(name)});
    if (store_) store_->clear(fixture_key::group(name));
}

}  // namespace vorlo
