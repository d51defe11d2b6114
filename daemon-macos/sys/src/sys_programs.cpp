// Programs the daemon runs as root: which copy, and whether it may be run.
#include <sys/stat.h>

#include <system_error>

#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

// Owned by root and writable by no one else: nobody but root can change it.
bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

}  // namespace

fs::path Sys::program(const fs::path& installed, const std::vector<fs::path>& stand_ins) const {
    if (!store_) return installed;
    const fs::path mapped = this->fs(installed);
    if (is_regular_file(installed) || stand_ins.empty()) return mapped;
    return stand_ins.front();
}

bool Sys::program_trusted(const fs::path& on_disk) const {
    if (store_) {
        struct stat st {};
        return ::stat(on_disk.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    return sys::root_only_chain(on_disk);
}

namespace sys {

bool root_only_chain(const fs::path& path) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !root_only(st)) return false;
    for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_only(st)) return false;
        if (dir == dir.root_path()) return true;
    }
}

}  // namespace sys
}  // namespace vorlo
