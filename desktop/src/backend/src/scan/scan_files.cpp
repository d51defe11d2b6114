// The scan's readers: capped file reads, the lenient JSON reader (the one
// JSONC reader the daemon reads the editors' settings with, so both sides
// read a file alike), folder listings by extension, and the small name rules
// every step shares.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>

#include "backend/config_scan.hpp"
#include "base/fail.hpp"
#include "base/jsonc.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "os/dir_walk.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/io.hpp"
#include "os/parallel.hpp"
#include "scan_steps.hpp"

namespace vorlo::health_scan {

namespace fs = std::filesystem;

namespace {

void unreadable(ConfigFindings& f, HealthRowId row, const fs::path& path, int err) {
    f.not_observable.push_back({path_text(path) + " (" + std::string(os::error_kind_text(err)) + ")", row});
}

// A number as an integer where its text is one that fits, as nlohmann reads
// it; otherwise the double the editor reads (an infinity past the range).
nlohmann::json number_json(const jsonc::Value& v, std::string_view text) {
    const std::string_view t = text.substr(v.begin, v.end - v.begin);
    if (t.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size()) return n;
    }
    return v.number;
}

std::vector<fs::path> files_with_extension(const fs::path& dir, std::string_view ext, std::error_code* error) {
    std::vector<fs::path> out;
    for (auto& f : listed_files(dir, ext, error)) out.push_back(dir / f.name);
    return out;
}

// The text of what was read, cut to the cap; more than the cap noted.
std::string capped_text(ConfigFindings& f, HealthRowId row, std::string_view path, std::string_view got,
                        std::size_t cap) {
    if (got.size() > cap) {
        got = got.substr(0, cap);
        f.not_observable.push_back({text::utf8_lossy(path) + " (> " + std::to_string(cap / 1024) + " KB)", row});
    }
    return text::utf8_lossy(got);
}

// A file its folder's listing called a regular file, not a link: its type
// is known without a stat, and one read one byte past the cap gives all of
// it. Anything unusual (gone, or swapped for something else since the
// listing) is asked again by its path, so the observation is the same.
// `open(flags)` opens it: by its path, or by its name in its open folder.
template <class Open>
std::optional<std::string> read_listed(ConfigFindings& f, HealthRowId row, const std::string& path, std::size_t cap,
                                       const Open& open) {
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
    auto fd = open(kFlags);
    if (!fd) return read_capped(f, row, path, cap);
    // The usual cap fits on the stack: no buffer allocated per file.
    char small[kSmallCap + 1];
    std::unique_ptr<char[]> large;
    char* buf = small;
    if (cap > kSmallCap) {
        large = std::make_unique_for_overwrite<char[]>(cap + 1);
        buf = large.get();
    }
    auto n = os::read_head(fd->get(), buf, cap + 1);
    if (!n) {
        fd->reset();
        return read_capped(f, row, path, cap);
    }
    return capped_text(f, row, path, std::string_view(buf, *n), cap);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> read_capped(ConfigFindings& f, HealthRowId row, const fs::path& path, std::size_t cap,
                                       os::EntryType listed) {
    if (listed == os::EntryType::File)
        return read_listed(f, row, path.native(), cap, [&path](int flags) { return os::open_file(path, flags); });
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) unreadable(f, row, path, errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    // Non-blocking, so a file swapped for a pipe after the check cannot stall
    // the scan.
    auto fd = os::open_file(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        unreadable(f, row, path, fd.error().err);
        return std::nullopt;
    }
    // The size the check found, or one byte past the cap to tell a larger
    // file: one read for the usual small file, and no buffer of the whole cap
    // zeroed for each of them. A file that grows meanwhile is read as it was.
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string bytes(size > cap ? cap + 1 : size, '\0');
    auto n = os::read_exact(fd->get(), bytes.data(), bytes.size());
    if (!n) {
        unreadable(f, row, path, n.error().err);
        return std::nullopt;
    }
    return capped_text(f, row, path.native(), std::string_view(bytes).substr(0, *n), cap);
}

ListedFolder::ListedFolder(const fs::path& path) : dir(path.native()) {
    // Links at the folder itself followed, as its listing followed them.
    if (auto opened = os::open_file(path, O_RDONLY | O_DIRECTORY)) fd = std::move(*opened);
}

std::string ListedFolder::path_of(const std::string& name) const {
    // What `dir / name` gives for a relative name: a separator unless the
    // folder's path is empty or ends in one.
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::string> read_entry(ConfigFindings& f, HealthRowId row, const ListedFolder& folder,
                                      const std::string& name, std::size_t cap, os::EntryType listed) {
    const std::string path = folder.path_of(name);
    if (listed != os::EntryType::File || !folder.fd) return read_capped(f, row, path, cap, listed);
    return read_listed(f, row, path, cap,
                       [&](int flags) { return os::open_file_at(folder.fd.get(), name.c_str(), flags); });
}

bool has_extension(std::string_view name, std::string_view ext) {
    // The filename's last dot onwards; a name whose only dot leads it has
    // none, nor has "..".
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return ext.empty();
    return name.substr(dot) == ext;
}

void scan_each(ConfigFindings& f, std::size_t n, const std::function<void(std::size_t, ConfigFindings&)>& scan) {
    // Runs of files long enough that a thread's start pays off; a few
    // threads, since the reads share one disk and the scan runs beside the
    // tools it waits on.
    constexpr std::size_t kRun = 64;
    constexpr std::size_t kHelpers = 3;
    std::vector<ConfigFindings> runs((n + kRun - 1) / kRun);
    os::run_indexed(runs.size(), kHelpers, 1, [&](std::size_t r) {
        for (std::size_t i = r * kRun; i < std::min(n, (r + 1) * kRun); ++i) scan(i, runs[r]);
    });
    auto append = [](auto& to, auto& from) { std::move(from.begin(), from.end(), std::back_inserter(to)); };
    for (auto& run : runs) {
        append(f.network_settings, run.network_settings);
        append(f.hosts_entries, run.hosts_entries);
        append(f.path_claudes, run.path_claudes);
        append(f.launch_items, run.launch_items);
        append(f.settings_layers, run.settings_layers);
        append(f.residue, run.residue);
        append(f.not_observable, run.not_observable);
    }
}

nlohmann::json to_json(const jsonc::Value& v, std::string_view text) {
    switch (v.kind) {
        case jsonc::Kind::None:
        case jsonc::Kind::Null: return nullptr;
        case jsonc::Kind::Bool: return v.boolean;
        case jsonc::Kind::Number: return number_json(v, text);
        case jsonc::Kind::String: return v.text;
        case jsonc::Kind::Array: {
            auto out = nlohmann::json::array();
            for (const auto& item : v.items) out.push_back(to_json(item, text));
            return out;
        }
        case jsonc::Kind::Object: {
            auto out = nlohmann::json::object();
            for (const auto& m : v.members) out[m.key] = to_json(m.value, text);  // the last of a repeated key wins
            return out;
        }
    }
    return nullptr;
}

std::optional<nlohmann::json> parse_json_lenient(std::string_view text) {
    auto v = jsonc::read(text);
    if (!v || v->kind == jsonc::Kind::None) return std::nullopt;
    return to_json(*v, text);
}


std::vector<ListedFile> listed_files(const fs::path& dir, std::string_view ext, std::error_code* error) {
    std::vector<ListedFile> out;
    auto entries = os::folder_entries(dir, true);
    if (!entries) {
        if (error) *error = std::error_code(entries.error().err, std::generic_category());
        return out;
    }
    for (auto& e : *entries) {
        if (has_extension(e.name, ext)) out.push_back({std::move(e.name), e.type});
    }
    return out;
}

std::vector<fs::path> json_files(const fs::path& dir, std::error_code* error) {
    return files_with_extension(dir, ".json", error);
}
std::vector<fs::path> plist_files(const fs::path& dir, std::error_code* error) {
    return files_with_extension(dir, ".plist", error);
}
std::vector<fs::path> fish_files(const fs::path& dir, std::error_code* error) {
    return files_with_extension(dir, ".fish", error);
}

bool is_env_name(std::string_view name) {
    if (name.empty() || !(name[0] == '_' || ascii_letter(name[0]))) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return c == '_' || ascii_letter(c) || (c >= '0' && c <= '9'); });
}

std::optional<SettingKind> env_kind(std::string_view name) {
    struct Row {
        std::string_view name;
        SettingKind kind;
    };
    static constexpr Row rows[] = {
        {"HTTP_PROXY", SettingKind::Proxy},
        {"HTTPS_PROXY", SettingKind::Proxy},
        {"ALL_PROXY", SettingKind::Proxy},
        {"ANTHROPIC_BASE_URL", SettingKind::ApiBase},
        {"ANTHROPIC_API_KEY", SettingKind::Key},
        {"ANTHROPIC_AUTH_TOKEN", SettingKind::Key},
        {"CLAUDE_CONFIG_DIR", SettingKind::ConfigFolder},
    };
    std::string upper(name);
    for (auto& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const auto& r : rows) {
        if (r.name == upper) return r.kind;
    }
    return std::nullopt;
}

void push_setting(std::vector<NetworkSetting>& list, SettingSource source, SettingKind kind, std::string key,
                  std::string file, std::optional<std::uint32_t> line, std::string_view value, bool fixable) {
    auto v = text::trim_unicode(value);
    if (v.empty()) return;
    NetworkSetting s;
    s.name = std::move(key);
    s.file = std::move(file);
    s.value = std::string(v);
    s.line = line;
    s.editable = fixable;
    s.kind = kind;
    s.source = source;
    list.push_back(std::move(s));
}

}  // namespace vorlo::health_scan
