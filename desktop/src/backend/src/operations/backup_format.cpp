// The lines of a backup folder's two lists: names as raw bytes, escaped as
// GNU sha256sum escapes them, and MANIFEST.txt lines of every age read back.
#include "backup_format.hpp"

#include <cstdio>
#include <filesystem>

#include "backend/backup.hpp"
#include "base/fail.hpp"
#include "exit/date.hpp"

namespace vorlo {

namespace {

using backup_format::kSeparator;

// What GNU sha256sum escapes in a name (coreutils 9 escapes the carriage
// return too, and its -c reads "\\r" back); the manifest adds its field
// separator's bar.
constexpr std::string_view kSumsEscaped = "\\\n\r";
constexpr std::string_view kManifestEscaped = "\\\n\r|";

// Separators a line written before names were escaped may hold, its source
// path holding " | " itself, and still be tried split by split.
constexpr std::size_t kOldSplits = 16;

void append_escaped(std::string& out, std::string_view field, bool bar) {
    for (const char c : field) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '|':
                if (bar) {
                    out += "\\|";
                    break;
                }
                [[fallthrough]];
            default: out += c; break;
        }
    }
}

// The bytes an escaped field stands for ("\|" only where `bar`); none for a
// backslash that starts no escape.
std::optional<std::string> unescape(std::string_view field, bool bar) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (++i == field.size()) return std::nullopt;
        switch (field[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case '|':
                if (!bar) return std::nullopt;
                out += '|';
                break;
            default: return std::nullopt;
        }
    }
    return out;
}

// The fields of an escaped line's body: split where a bar that no backslash
// escapes stands between two blanks (an unescaped bar is only ever the
// middle of a separator), each then unescaped.
std::optional<std::vector<std::string>> escaped_fields(std::string_view body) {
    std::vector<std::string> out;
    std::size_t from = 0;
    auto take = [&](std::string_view raw) {
        auto plain = unescape(raw, true);
        if (plain) out.push_back(std::move(*plain));
        return plain.has_value();
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\') {
            ++i;  // an escape's second character separates nothing
            continue;
        }
        if (body[i] != '|') continue;
        if (i == from || body[i - 1] != ' ' || i + 1 == body.size() || body[i + 1] != ' ') return std::nullopt;
        if (!take(body.substr(from, i - 1 - from))) return std::nullopt;
        from = i + 2;
        ++i;
    }
    if (!take(body.substr(from))) return std::nullopt;
    return out;
}

// As every line was written before names were escaped.
std::vector<std::string> plain_fields(std::string_view line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t p = line.find(kSeparator); p != std::string_view::npos; p = line.find(kSeparator, from)) {
        out.emplace_back(line.substr(from, p - from));
        from = p + kSeparator.size();
    }
    out.emplace_back(line.substr(from));
    return out;
}

}  // namespace

namespace backup {

std::string manifest_text(const ManifestFields& f) {
    const std::string_view fields[] = {f.source, f.stored, f.operation, f.mode, f.time};
    bool escaped = false;
    for (auto field : fields) escaped = escaped || field.find_first_of(kManifestEscaped) != std::string_view::npos;
    std::string line = escaped ? "\\" : "";
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) line += kSeparator;
        if (escaped) {
            append_escaped(line, fields[i], true);
        } else {
            line += fields[i];
        }
    }
    return line;
}

std::optional<ManifestFields> read_manifest_line(std::string_view line) {
    std::vector<std::string> out;
    if (line.starts_with('\\')) {
        auto fields = escaped_fields(line.substr(1));
        if (!fields) return std::nullopt;
        out = std::move(*fields);
    } else {
        out = plain_fields(line);
    }
    if (out.size() != 5) return std::nullopt;
    return ManifestFields{std::move(out[0]), std::move(out[1]), std::move(out[2]), std::move(out[3]),
                          std::move(out[4])};
}

std::string sums_text(std::string_view hex_digest, std::string_view stored) {
    const bool escaped = stored.find_first_of(kSumsEscaped) != std::string_view::npos;
    std::string line = escaped ? "\\" : "";
    line += hex_digest;
    line += "  ";
    if (escaped) {
        append_escaped(line, stored, false);
    } else {
        line += stored;
    }
    return line;
}

std::optional<std::string> read_sums_path(std::string_view line) {
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    // 64 hex digits, a blank, then " " (text) or "*" (binary), the name.
    if (line.size() <= 66 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
    const std::string_view name = line.substr(66);
    if (!escaped) return std::string(name);
    return unescape(name, false);
}

std::string local_time_text(std::int64_t unix_seconds, std::uint32_t nanos) {
    std::string text = date::rfc3339_local(unix_seconds);
    if (nanos == 0 || nanos >= 1'000'000'000 || text.size() < 6) return text;
    char frac[16];
    if (nanos % 1'000'000 == 0)
        std::snprintf(frac, sizeof frac, ".%03u", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
        std::snprintf(frac, sizeof frac, ".%06u", nanos / 1'000);
    else
        std::snprintf(frac, sizeof frac, ".%09u", nanos);
    // Before the offset, which is always the last six characters (+HH:MM).
    text.insert(text.size() - 6, frac);
    return text;
}

}  // namespace backup

namespace backup_format {

std::optional<std::vector<std::string>> named_copies(std::string_view line) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    const auto fields = backup::read_manifest_line(line);
    if (line.starts_with('\\')) {
        if (!fields) return std::nullopt;
        return std::vector<std::string>{fields->stored};
    }
    if (fields) {
        if (fields->stored == backup::stored_path(fs::path(fields->source)).native())
            return std::vector<std::string>{fields->stored};
        out.push_back(fields->stored);
    }
    // Written before names were escaped, with a " | " in its source path (or
    // a link target): every split whose rest starts with the source's stored
    // path names it, so the real copy is kept whichever the split. A line of
    // fewer fields (the part of an old line up to a line feed in its name),
    // or one that names nothing, names an unknown set.
    std::size_t splits = 0;
    for (std::size_t p = line.find(kSeparator); p != std::string_view::npos; p = line.find(kSeparator, p + 1)) {
        if (++splits > kOldSplits) return std::nullopt;
        const std::string stored = path_text(backup::stored_path(fs::path(std::string(line.substr(0, p)))));
        const std::string_view rest = line.substr(p + kSeparator.size());
        if (rest.starts_with(stored) && rest.substr(stored.size()).starts_with(kSeparator)) out.push_back(stored);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace backup_format
}  // namespace vorlo
