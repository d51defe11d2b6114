// Sys's file operations, handed to its side, and what all sides share of
// them: strict UTF-8 reads, the payload copy, the shared folder; owner texts,
// modes and hashes as the steps and reports print them.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "side.hpp"
#include "sys_io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

std::string Owner::text(std::string_view user_name) const {
    switch (kind) {
        case Kind::RootWheel: return "root:wheel";
        case Kind::RootGroup: return "root:" + std::to_string(group);
        case Kind::User: return std::string(user_name) + ":staff";
    }
    return "root:wheel";
}

namespace sys {

std::string sha256_hex(std::string_view bytes) { return vorlo::sha256_hex(bytes); }

std::string mode_text(std::uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
    return buf;
}

}  // namespace sys

// ---------------------------------------------------------------- reading

Result<std::string, Fail> Sys::read(const fs::path& path) const { return side_->read(*this, path); }

Result<std::string, Fail> Sys::read_string(const fs::path& path) const {
    auto bytes = VORLO_TRY(read(path));
    if (!text::valid_utf8(bytes)) return unexpected(fail_error_only("READ_FAILED", EILSEQ));
    return bytes;
}

std::optional<Result<std::string, Fail>> Sys::read_back(const fs::path& path) const {
    return side_->read_back(*this, path);
}
bool Sys::exists(const fs::path& path) const { return side_->exists(*this, path); }
bool Sys::is_dir(const fs::path& path) const { return side_->is_dir(*this, path); }
bool Sys::is_regular_file(const fs::path& path) const { return side_->is_regular_file(*this, path); }
std::optional<std::uint32_t> Sys::mode(const fs::path& path) const { return side_->mode(*this, path); }
bool Sys::is_symlink(const fs::path& path) const { return side_->is_symlink(*this, path); }
std::optional<fs::path> Sys::read_link(const fs::path& path) const { return side_->read_link(*this, path); }
std::vector<fs::path> Sys::list_dir(const fs::path& path) const { return side_->list_dir(*this, path); }

// ---------------------------------------------------------------- changing

Result<void, Fail> Sys::ensure_dir(const fs::path& path, std::uint32_t mode, Owner owner) {
    return side_->ensure_dir(*this, path, mode, owner);
}

Result<void, Fail> Sys::ensure_shared_dir(const fs::path& path) {
    struct stat st {};
    if (::stat(this->fs(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ensure_dir(path, 0755, Owner::root_wheel());
}

void Sys::remove_dir_if_empty(const fs::path& path) { side_->remove_dir_if_empty(*this, path); }

Result<void, Fail> Sys::write_atomic(const fs::path& path, std::string_view bytes, std::uint32_t mode, Owner owner) {
    return side_->write_atomic(*this, path, bytes, mode, owner);
}

Result<void, Fail> Sys::install_file(const fs::path& source, const fs::path& target, std::uint32_t mode,
                                     Owner owner) {
    auto bytes = sys_detail::read_whole(source);
    if (!bytes) return unexpected(fail_error("PAYLOAD_READ_FAILED", source, bytes.error().err));
    return write_atomic(target, *bytes, mode, owner);
}

Result<void, Fail> Sys::set_mode(const fs::path& path, std::uint32_t mode) { return side_->set_mode(*this, path, mode); }

Result<std::uint32_t, Fail> Sys::mark_file(const fs::path& path, std::uint32_t gid,
                                           const std::vector<std::uint32_t>& allowed_uids) {
    return side_->mark_file(*this, path, gid, allowed_uids);
}

Result<bool, Fail> Sys::unmark_file(const fs::path& path, std::uint32_t gid, std::uint32_t restore_gid,
                                    const std::vector<std::uint32_t>& allowed_uids) {
    return side_->unmark_file(*this, path, gid, restore_gid, allowed_uids);
}

bool Sys::chmod_link_755(const fs::path& path) { return side_->chmod_link_755(*this, path); }

Result<std::string, Fail> Sys::read_user_file(const fs::path& path, std::uint64_t max_bytes) const {
    return side_->read_user_file(*this, path, max_bytes);
}

Result<void, Fail> Sys::chmod_user_file(const fs::path& path, std::uint32_t mode) {
    return side_->chmod_user_file(*this, path, mode);
}

Result<OpenedFile, Fail> Sys::open_user_file(const fs::path& path) const { return side_->open_user_file(*this, path); }
Result<void, Fail> Sys::remove_file(const fs::path& path) { return side_->remove_file(*this, path); }
Result<void, Fail> Sys::remove_tree(const fs::path& path) { return side_->remove_tree(*this, path); }
PfCheck Sys::pf_syntax_check(std::string_view rules) { return side_->pf_syntax_check(*this, rules); }

}  // namespace vorlo
