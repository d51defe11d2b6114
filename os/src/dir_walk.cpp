#include "os/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/fail.hpp"

namespace vorlo::os {

namespace {

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int open_at(int dir, const char* name) {
    for (;;) {
        int fd = ::openat(dir, name, kDirOpen);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

Result<Fd, Fail> create_file_at(int dir, const std::filesystem::path& name, mode_t mode) {
    for (;;) {
        int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return unexpected(last_error("openat"));
    }
}

Result<Fd, Fail> open_file_at(int dir, const std::filesystem::path& name) {
    return open_file_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
}

Result<Fd, Fail> open_file_at(int dir, const char* name, int flags) {
    for (;;) {
        int fd = ::openat(dir, name, flags | O_CLOEXEC);
        if (fd >= 0) return Fd(fd);
        if (errno != EINTR) return unexpected(last_error("openat"));
    }
}

bool is_link_at(int dir, const std::filesystem::path& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<Fd, Fail> open_dir_below(int base, const std::filesystem::path& rel, bool create,
                                 std::filesystem::path* failed_at) {
    std::filesystem::path walked;
    auto failed = [&](Fail e) -> Result<Fd, Fail> {
        if (failed_at) *failed_at = walked;
        return unexpected(std::move(e));
    };
    Fd cur(open_at(base, "."));
    if (!cur) return failed(last_error("openat"));
    for (const auto& comp : rel) {
        if (comp.empty() || comp == ".") continue;
        walked /= comp;
        if (comp == "..") return failed(fail_error_only("openat", EINVAL));
        Fd next(open_at(cur.get(), comp.c_str()));
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), comp.c_str(), 0777) != 0 && errno != EEXIST)
                return failed(last_error("mkdirat"));
            next = Fd(open_at(cur.get(), comp.c_str()));
        }
        if (!next) {
            // O_NOFOLLOW answers ENOTDIR, not ELOOP, for a link when
            // O_DIRECTORY is given too on some systems. A shortage of
            // descriptors is that, whatever the component is.
            const int e = errno;
            const bool short_of = e == EMFILE || e == ENFILE;
            return failed(fail_error_only("openat", !short_of && is_link_at(cur.get(), comp) ? ELOOP : e));
        }
        cur = std::move(next);
    }
    return cur;
}

namespace {

EntryType type_of(unsigned char d_type) {
    switch (d_type) {
        case DT_REG: return EntryType::File;
        case DT_DIR: return EntryType::Folder;
        case DT_LNK: return EntryType::Link;
        case DT_UNKNOWN: return EntryType::Unknown;
        default: return EntryType::Other;
    }
}

std::vector<std::string> names_of(std::vector<FolderEntry>&& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.name));
    return names;
}

}  // namespace

Result<std::vector<FolderEntry>, Fail> list_entries(int dir) {
    // fdopendir takes over the descriptor it is given, and reads from the
    // shared offset: a fresh open of "." gives it its own.
    Fd copy(open_at(dir, "."));
    if (!copy) return unexpected(last_error("openat"));
    DIR* d = ::fdopendir(copy.get());
    if (!d) return unexpected(last_error("fdopendir"));
    copy.release();
    std::vector<FolderEntry> entries;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") entries.push_back(FolderEntry{std::string(n), type_of(e->d_type)});
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return unexpected(fail_error_only("readdir", err));
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

Result<std::vector<std::string>, Fail> list_dir(int dir) { return names_of(VORLO_TRY(list_entries(dir))); }

Result<std::vector<FolderEntry>, Fail> folder_entries(const std::filesystem::path& dir, bool follow_link) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd = -1;
    do {
        fd = ::open(dir.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return unexpected(last_error("open"));
    Fd held(fd);
    return list_entries(held.get());
}

Result<std::vector<std::string>, Fail> folder_names(const std::filesystem::path& dir, bool follow_link) {
    return names_of(VORLO_TRY(folder_entries(dir, follow_link)));
}

}  // namespace vorlo::os
