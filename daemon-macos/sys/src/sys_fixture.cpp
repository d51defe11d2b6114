// The fixture store, the owner ledger and owner application.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "sys_io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

std::optional<fs::path> Sys::fixture_path(std::string_view key) const {
    if (!root_) return std::nullopt;
    return *root_ / kFixtureStoreDir / fs::path(std::string(key));
}

std::optional<std::string> Sys::fixture_get(std::string_view key) const {
    auto p = fixture_path(key);
    if (!p) return std::nullopt;
    auto bytes = sys_detail::read_whole(*p);
    if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
    return bytes;
}

bool Sys::fixture_has(std::string_view key) const {
    auto p = fixture_path(key);
    struct stat st {};
    return p && ::lstat(p->c_str(), &st) == 0;
}

void Sys::fixture_set(std::string_view key, std::string_view value) const {
    if (dry_run_) return;
    auto p = fixture_path(key);
    if (!p) return;
    std::error_code ec;
    fs::create_directories(p->parent_path(), ec);
    (void)sys_detail::write_whole(*p, value);
}

void Sys::fixture_clear(std::string_view key) const {
    if (dry_run_) return;
    auto p = fixture_path(key);
    if (p) ::unlink(p->c_str());
}

Result<void, Fail> Sys::append_fixture(std::string_view name, std::string_view line) const {
    if (!root_) return {};
    std::error_code ec;
    fs::create_directories(*root_ / kFixtureStoreDir, ec);
    if (ec) return unexpected(fail_error_only("FIXTURE_WRITE_FAILED", ec.value()));
    fs::path p = *fixture_path(name);
    sys_detail::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return unexpected(fail_error_only("FIXTURE_WRITE_FAILED", errno));
    std::string whole(line);
    whole += '\n';
    if (!sys_detail::write_all(fd.get(), whole))
        return unexpected(fail_error_only("FIXTURE_WRITE_FAILED", errno));
    return {};
}

std::optional<std::string> Sys::ledger_owner(const fs::path& path) const {
    auto ledger = fixture_get(fixture_key::kOwners);
    if (!ledger) return std::nullopt;
    const std::string want = path_text(path);
    auto lines = text::split(*ledger, '\n');
    // A final "\n" leaves an empty last piece, which is no line.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        std::string_view line = *it;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t tab = line.find('\t');
        if (line.substr(0, tab) != want) continue;
        if (tab == std::string_view::npos) return std::string();
        std::string_view rest = line.substr(tab + 1);
        return std::string(rest.substr(0, rest.find('\t')));
    }
    return std::nullopt;
}

namespace {

struct Ids {
    uid_t uid;
    gid_t gid;
};

Ids ids_of(const Owner& owner, const SysUser& user) {
    switch (owner.kind) {
        case Owner::Kind::RootWheel: return {0, 0};
        case Owner::Kind::RootGroup: return {0, static_cast<gid_t>(owner.group)};
        case Owner::Kind::User: return {static_cast<uid_t>(user.uid), static_cast<gid_t>(user.gid)};
    }
    return {0, 0};
}

}  // namespace

Result<void, Fail> Sys::apply_owner(const fs::path& disk, const fs::path& real, Owner owner,
                                    bool follow) const {
    if (root_) return append_fixture(fixture_key::kOwners, path_text(real) + "\t" + owner_text(owner));
    Ids ids = ids_of(owner, user_);
    int rc = follow ? ::chown(disk.c_str(), ids.uid, ids.gid) : ::lchown(disk.c_str(), ids.uid, ids.gid);
    if (rc != 0) return unexpected(fail_error("OWNERSHIP_FAILED", real, errno));
    return {};
}

// The same through an open handle, so that no name can be swapped in between.
Result<void, Fail> Sys::apply_owner_fd(int fd, const fs::path& real, Owner owner) const {
    if (root_) return append_fixture(fixture_key::kOwners, path_text(real) + "\t" + owner_text(owner));
    Ids ids = ids_of(owner, user_);
    if (::fchown(fd, ids.uid, ids.gid) != 0) return unexpected(fail_error("OWNERSHIP_FAILED", real, errno));
    return {};
}

}  // namespace vorlo
