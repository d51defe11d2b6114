// What the thorough clean packs, how it names the archive, removes paths and
// comments out environment lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "backend/thorough.hpp"
#include "base/fail.hpp"
#include "base/text.hpp"
#include "os/files.hpp"
#include "os/dir_walk.hpp"
#include "core/clean_journal.hpp"

namespace vorlo::thorough {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A failed step of the packing: its name and the system's message alone,
// which the run puts after the item's name.
Fail step_fail(std::string code, int err) { return {std::move(code), errno_text(err), err}; }

// Every file packed is held in memory until the archive is written.
constexpr std::uint64_t kPackFileCap = 1u << 30;
constexpr std::uint64_t kStartupFileCap = 16u << 20;

// A user's file, which a pipe or a device may have replaced since it was
// looked at: refused, never waited on or read without end.
Result<std::string, Fail> read_whole(const fs::path& path, std::uint64_t cap, bool follow_link) {
    auto bytes = os::read_file(path, cap, os::ReadOptions{follow_link});
    if (!bytes) return unexpected(step_fail(bytes.error().code, bytes.error().err));
    return std::move(*bytes);
}

std::string_view drop_blanks(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && text::is_ascii_space(t[i])) ++i;
    return t.substr(i);
}

bool sets_env_name(std::string_view line) {
    std::string_view t = drop_blanks(line);
    if (t.empty() || t.front() == '#') return false;
    if (t.starts_with("export ")) t = drop_blanks(t.substr(7));
    if (t.starts_with("set -gx ")) {
        t = drop_blanks(t.substr(8));
    } else if (t.starts_with("set -x ")) {
        t = drop_blanks(t.substr(7));
    }
    for (std::string_view name : kEnvNames) {
        if (t.size() > name.size() && t.starts_with(name)) {
            const char next = t[name.size()];
            if (next == '=' || next == ' ' || next == '\t') return true;
        }
    }
    return false;
}

}  // namespace

std::vector<fs::path> project_paths(const nlohmann::json& projects) {
    std::vector<fs::path> out;
    if (!projects.is_object()) return out;
    std::vector<std::string> keys;
    for (const auto& [key, value] : projects.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        std::error_code ec;
        if (key.starts_with("/") && fs::is_directory(key, ec)) out.emplace_back(key);
    }
    return out;
}

bool skip_dir(const fs::path& path) {
    const std::string name = text::to_lower_ascii(path.filename().string());
    if (name.find("cache") != std::string::npos) return true;
    return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

Result<void, Fail> collect_entries(const fs::path& home, const std::string& rel,
                                   std::vector<VlbakRecord>& entries) {
    const fs::path path = home / rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(step_fail("LSTAT", errno));
    }
    const auto bits = static_cast<std::uint32_t>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
        if (skip_dir(path)) return {};
        entries.push_back(VlbakRecord{rel, "", bits, VlbakKind::Dir});
        auto children = os::folder_names(path, false);
        if (!children) return unexpected(step_fail("LIST", children.error().err));
        for (const auto& child : *children) {
            VORLO_TRY_VOID(collect_entries(home, rel + "/" + child, entries));
        }
    } else if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return unexpected(Fail{"READLINK", ec.message(), ec.value()});
        entries.push_back(VlbakRecord{rel, target.string(), bits, VlbakKind::Symlink});
    } else if (S_ISREG(st.st_mode)) {
        // Its own status said a file: a link put there since is not followed.
        VORLO_TRY(std::string data, read_whole(path, kPackFileCap, false));
        entries.push_back(VlbakRecord{rel, std::move(data), bits, VlbakKind::File});
    }
    return {};
}

std::string archive_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
    return std::string("Vorlo-备份-") + stamp + ".vlbak";
}

void remove_path(const fs::path& home, std::string_view rel, std::vector<std::string>& removed,
                 std::vector<std::string>& warnings) {
    const fs::path path = home / rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    // Walked down from the home without following a link: a folder on the
    // way swapped for one stops the removal instead of leading it out.
    if (auto r = clean::remove_path(home, rel); !r) {
        warnings.push_back("remove " + path.string() + ": " + r.error().text);
        return;
    }
    removed.push_back(path.string());
}

Commented comment_out_text(std::string_view text) {
    Commented out;
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(start, end - start);
        ++number;
        if (sets_env_name(line)) {
            out.text += kCommentMark;
            out.lines.push_back(number);
        }
        out.text += line;
        start = end;
    }
    return out;
}

Result<void, std::string> comment_out_file(const fs::path& home, std::string_view name,
                                           std::vector<std::string>& commented, std::vector<std::string>& warnings) {
    const fs::path path = home / name;
    const std::string label(name);
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return {};  // missing, or a link to nothing
    auto text = read_whole(path, kStartupFileCap, true);
    if (!text) {
        warnings.push_back(label + ": " + text.error().text);
        return {};
    }
    const Commented c = comment_out_text(*text);
    if (c.lines.empty()) return {};

    const fs::path real = fs::canonical(path, ec);
    if (ec) {
        warnings.push_back(label + ": " + ec.message());
        return {};
    }
    struct stat st;
    if (::stat(real.c_str(), &st) != 0) {
        warnings.push_back(label + ": " + errno_text(errno));
        return {};
    }
    // Made fresh and private: the file may hold keys, and the bits it had are
    // given only once the bytes are on disk. A failed write leaves the file
    // as it was.
    os::remove_stale_temps(real);
    if (auto w = os::write_file_atomic(real, c.text, static_cast<mode_t>(st.st_mode & 07777)); !w)
        return unexpected(label + ": " + errno_text(w.error().err));
    for (std::size_t n : c.lines) commented.push_back(label + ":" + std::to_string(n));
    return {};
}

}  // namespace vorlo::thorough
