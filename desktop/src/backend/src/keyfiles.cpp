#include "backend/keyfiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "exit/identity.hpp"
#include "exit/tunnel.hpp"
#include "ipc/records.hpp"
#include "os/fd.hpp"
#include "os/dir_walk.hpp"

namespace vorlo::keyfiles {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxBytes = identity::kMaxKeyFileBytes;
constexpr std::size_t kHeadBytes = 1024;
constexpr std::size_t kNewestPerFolder = 400;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

const std::timespec& mtime_of(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

// Up to `limit` bytes of a regular file, opened without following a final
// link and without blocking (a FIFO put in a file's place cannot stall us);
// nothing when it is no longer a regular file or a read fails.
std::optional<std::string> read_regular(const fs::path& path, std::size_t limit) {
    auto fd = os::open_file(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd->get(), bytes.data() + got, limit - got);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Whether the file's first line, a byte-order mark and one carriage return
// before the line feed left out and white space trimmed, is the key-file
// header line.
bool header_first(std::string_view head) {
    if (head.starts_with(kBom)) head.remove_prefix(kBom.size());
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return text::valid_utf8(line) && text::trim_unicode(line) == identity::kHeaderLine;
}

std::vector<fs::path> read_dir(const fs::path& folder) {
    std::vector<fs::path> out;
    auto names = os::folder_names(folder, true);
    if (!names) return out;
    for (auto& name : *names) out.push_back(folder / name);
    return out;
}

}  // namespace

Result<KeyFileSummary> load_identity_file(const fs::path& path, const CivilDate& today) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return unexpected(std::string("IDENTITY_FILE_NAME_INVALID"));
    if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxBytes)
        return unexpected(std::string("IDENTITY_FORMAT_INVALID"));
    // One byte past the limit shows a file that grew since its status.
    auto bytes = read_regular(path, kMaxBytes + 1);
    if (!bytes || bytes->size() > kMaxBytes) return unexpected(std::string("IDENTITY_FORMAT_INVALID"));
    // Editors on some systems save a byte-order mark: detection looks past
    // it, so the import does too, and the daemon gets the text without it.
    if (std::string_view(*bytes).starts_with(kBom)) bytes->erase(0, kBom.size());

    const std::string name = text::utf8_lossy(path.filename().native());
    KeyFileSummary summary{path.string(), "", std::nullopt, ""};
    auto id = identity::parse_identity(name, *bytes, today);
    if (id) {
        summary.name = id->exit_name();
        summary.expires = id->expires_year_month();
    } else if (text::valid_utf8(*bytes) && tunnel::is_wg_quick(*bytes)) {
        auto wg = tunnel::parse_wg_quick(name, *bytes, std::nullopt);
        // A WireGuard file refused for what is in it, not for not being one.
        if (!wg) return unexpected(std::move(wg.error()));
        summary.name = wg->display_name();
    } else {
        return unexpected(std::move(id.error()));
    }
    summary.content = std::move(*bytes);
    return summary;
}

CivilDate local_date(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (static_cast<std::int64_t>(t) == unix_seconds && localtime_r(&t, &local)) {
        if (auto d = CivilDate::make(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                     static_cast<unsigned>(local.tm_mday)))
            return *d;
    }
    // Floor division: the UTC date, also before 1970.
    return CivilDate::from_unix_days(unix_seconds / 86400 - (unix_seconds % 86400 < 0 ? 1 : 0));
}

ErrorCode classify_identity_error(std::string_view code) { return key_file_refusal(code); }

ordered_json import_failure(ErrorCode code, std::optional<std::string_view> reader_code) {
    ordered_json out{{"ok", false}, {"error_code", to_string(code)}, {"name", nullptr}, {"expires", nullptr}};
    if (reader_code) out["detail"] = std::string(*reader_code);
    return out;
}

std::vector<fs::path> existing_entries(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    for (const auto& p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) out.push_back(p);
    }
    return out;
}

std::vector<fs::path> list_dir_entries(const fs::path& folder) {
    auto dirs = existing_entries(read_dir(folder));
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

std::vector<TimedEntry> entries_with_mtime(const fs::path& folder) {
    std::vector<TimedEntry> out;
    for (auto& p : read_dir(folder)) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_size < 1 || static_cast<std::uintmax_t>(st.st_size) > kMaxBytes) continue;
        out.push_back({std::move(p), mtime_of(st)});
    }
    return out;
}

std::vector<fs::path> search_roots(const fs::path& home) {
    std::vector<fs::path> roots{home / "Downloads", home / "Desktop"};
    const fs::path containers = home / "Library/Containers";
    const fs::path wechat = containers / "com.tencent.xinWeChat/Data";
    for (const auto& a : list_dir_entries(wechat / "Library/Application Support/com.tencent.xinWeChat")) {
        for (const auto& b : list_dir_entries(a / "Message/MessageTemp")) roots.push_back(b / "File");
    }
    for (const auto& c : list_dir_entries(wechat / "Documents/xwechat_files")) roots.push_back(c / "msg/file");
    roots.push_back(containers / "com.tencent.qq/Data/Documents");
    roots.push_back(home / "Downloads/QQ");
    return existing_entries(roots);
}

ordered_json detect_files(const fs::path& home, const CivilDate& today) {
    ordered_json found = ordered_json::array();
    for (const auto& root : search_roots(home)) {
        auto entries = entries_with_mtime(root);
        std::stable_sort(entries.begin(), entries.end(), [](const TimedEntry& a, const TimedEntry& b) {
            if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
            return a.mtime.tv_nsec > b.mtime.tv_nsec;
        });
        if (entries.size() > kNewestPerFolder) entries.resize(kNewestPerFolder);
        for (const auto& e : entries) {
            auto head = read_regular(e.path, kHeadBytes);
            if (!head || !header_first(*head)) continue;
            auto summary = load_identity_file(e.path, today);
            if (!summary) continue;
            // The record's text keeps its fields in the documented order.
            found.push_back(ordered_json::parse(
                DetectedKeyFile{text::utf8_lossy(e.path.native()), summary->name, summary->expires}.to_text()));
        }
    }
    return found;
}

}  // namespace vorlo::keyfiles
