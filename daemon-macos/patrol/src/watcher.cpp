#include <sys/stat.h>

#include "daemon-macos/patrol/patrol.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

std::optional<PollingWatcher::Stamp> modified(const fs::path& disk) {
    struct stat st {};
    if (::stat(disk.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
    const struct timespec& t = st.st_mtimespec;
#else
    const struct timespec& t = st.st_mtim;
#endif
    return PollingWatcher::Stamp{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

}  // namespace

bool PollingWatcher::changed(const Sys& sys, const Layout& layout) {
    bool any = false;
    // Every folder is polled and stored, also after a change was found, so
    // the next answer compares with now.
    for (const auto& dir : patrol::watched_dirs(layout)) {
        const auto now = modified(sys.fs(dir));
        auto it = seen_.find(dir);
        if (it == seen_.end() || it->second != now) any = true;
        seen_[dir] = now;
    }
    return any;
}

namespace patrol {

std::vector<fs::path> watched_dirs(const Layout& layout) {
    const fs::path& home = layout.home();
    return {
        "/Applications",
        fs::path("/Applications") / "Claude.app/Contents/MacOS",
        home / "Applications",
        home / ".local/share/claude/versions",
        home / ".local/bin",
        home / ".vscode/extensions",
        home / ".vscode-insiders/extensions",
        home / ".cursor/extensions",
        home / ".windsurf/extensions",
        home / "Library/Application Support/Claude/claude-code",
        home / "Library/Application Support/Code/User",
        home / "Library/Application Support/Cursor/User",
        home / "Library/Application Support/Windsurf/User",
        layout.libexec_dir(),
    };
}

}  // namespace patrol
}  // namespace vorlo
