// The editors' wrapper setting, edited line by line: users keep comments,
// trailing commas and their own layout in these files, which a JSON rewrite
// would lose.
#include "daemon-macos/claude/editors.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "exit/identity_checks.hpp"

namespace vorlo::vscode {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kEditors = {"Code", "Code - Insiders", "VSCodium", "Cursor", "Windsurf"};
constexpr std::uint32_t kSettingsMode = 0644;
constexpr std::uint32_t kUserDirMode = 0755;

// Lines split at "\n" with a "\r" before it dropped; a final "\n" does not
// start an empty last line.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

bool blank(std::string_view s) { return text::skip_white_space(s, 0) == s.size(); }
std::string_view ltrim(std::string_view s) { return s.substr(text::skip_white_space(s, 0)); }
std::string_view rtrim(std::string_view s) {
    std::string_view core = text::trim_unicode(s);
    if (core.empty()) return {};
    return s.substr(0, static_cast<size_t>(core.data() - s.data()) + core.size());
}

std::string entry_line(std::string_view wrapper) {
    return "  \"" + std::string(kWrapperKey) + "\": \"" + std::string(wrapper) + "\"";
}

std::string wrapper_of(const Layout& layout) { return path_text(layout.dormit()); }

std::vector<std::string> read_list(Sys& sys, const Layout& layout) {
    auto text = sys.read_string(wrapper_list(layout));
    if (!text) return {};
    return split_lines(*text);
}

// The entry put right after the object's opening brace.
std::string insert_entry(std::string_view text, const std::vector<std::string>& lines, std::string_view wrapper) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < lines.size() && lines[i].find('{') == std::string::npos) out.push_back(lines[i++]);
    const std::string& brace_line = lines[i];
    const size_t cut = brace_line.find('{') + 1;
    const std::string_view rest = std::string_view(brace_line).substr(cut);
    out.push_back(brace_line.substr(0, cut));
    const bool closes = ltrim(rest).starts_with('}') || (blank(rest) && next_is_close(text, brace_line));
    out.push_back(entry_line(wrapper) + (closes ? "" : ","));
    if (!blank(rest)) out.emplace_back(rest);
    for (++i; i < lines.size(); ++i) out.push_back(lines[i]);
    return join_lines(out);
}

struct Edit {
    Apply outcome;
    std::optional<std::string> text;  // the new text when the file is to be written
};

Edit edit_settings(const Layout& layout, std::string_view text, std::string_view wrapper) {
    const size_t first = text::skip_white_space(text, 0);
    if (first == text.size() || text[first] != '{') return {Apply::Conflict, std::nullopt};
    std::vector<std::string> lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        auto value = key_line_value(lines[i], kWrapperKey);
        if (!value) continue;
        if (*value == wrapper) return {Apply::AlreadySet, std::nullopt};
        if (!value_is_ours(layout, *value)) return {Apply::Conflict, std::nullopt};
        const bool comma = rtrim(lines[i]).ends_with(',');
        lines[i] = entry_line(wrapper) + (comma ? "," : "");
        return {Apply::Written, join_lines(lines)};
    }
    return {Apply::Written, insert_entry(text, lines, wrapper)};
}

}  // namespace

fs::path wrapper_list(const Layout& layout) { return layout.state_dir() / "vscode-wrapper.files"; }

std::optional<std::string> key_line_value(std::string_view line, std::string_view key) {
    std::string_view s = ltrim(line);
    const std::string quoted = "\"" + std::string(key) + "\"";
    if (!s.starts_with(quoted)) return std::nullopt;
    s = ltrim(s.substr(quoted.size()));
    if (!s.starts_with(':')) return std::nullopt;
    s = ltrim(s.substr(1));
    if (!s.starts_with('"')) return std::nullopt;
    s.remove_prefix(1);
    const size_t close = s.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(s.substr(0, close));
}

bool next_is_close(std::string_view text, std::string_view line) {
    const auto lines = split_lines(text);
    auto it = std::find(lines.begin(), lines.end(), line);
    if (it == lines.end()) return false;
    for (++it; it != lines.end(); ++it)
        if (!blank(*it)) return ltrim(*it).starts_with('}');
    return false;
}

bool value_is_ours(const Layout& layout, std::string_view value) {
    const std::string ours = path_text(Layout::libexec_base()) + "/";
    constexpr std::string_view kDormit = "/dormit";
    if (value.starts_with(ours) && value.ends_with(kDormit) && value.size() >= ours.size() + kDormit.size()) {
        auto id = value.substr(ours.size(), value.size() - ours.size() - kDormit.size());
        if (layout::id_valid(id)) return true;
    }
    const std::string earlier = path_text(layout.home() / "Library/Application Support/Kellowmere") + "/";
    constexpr std::string_view kEarlierTool = "/bin/claude-vscode";
    if (value.starts_with(earlier) && value.ends_with(kEarlierTool) &&
        value.size() >= earlier.size() + kEarlierTool.size()) {
        auto device = value.substr(earlier.size(), value.size() - earlier.size() - kEarlierTool.size());
        return identity::device_id_valid(device);
    }
    return false;
}

Result<std::vector<Applied>, Fail> apply_all(Sys& sys, const Layout& layout) {
    const std::string wrapper = wrapper_of(layout);
    std::vector<std::string> list = read_list(sys, layout);
    std::vector<Applied> out;
    size_t written = 0, conflicts = 0;

    for (auto editor : kEditors) {
        const fs::path folder = layout.home() / "Library/Application Support" / std::string(editor);
        if (!sys.is_dir(folder)) continue;
        const fs::path file = folder / "User/settings.json";

        Edit edit{Apply::NotAFile, std::nullopt};
        if (!sys.exists(file)) {
            edit = {Apply::Written, "{\n" + entry_line(wrapper) + "\n}\n"};
        } else if (sys.is_regular_file(file)) {
            // A file that cannot be read as UTF-8 text is not ours to replace.
            auto text = sys.read_string(file);
            edit = text ? edit_settings(layout, *text, wrapper) : Edit{Apply::Conflict, std::nullopt};
        }

        if (edit.text) {
            if (!sys.is_dir(file.parent_path()))
                VORLO_TRY_VOID(sys.ensure_dir(file.parent_path(), kUserDirMode, Owner::user()));
            VORLO_TRY_VOID(sys.write_atomic(file, *edit.text, kSettingsMode, Owner::user()));
        }
        if (edit.outcome == Apply::AlreadySet || edit.outcome == Apply::Written) {
            std::string entry = path_text(file);
            if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
        }
        written += edit.outcome == Apply::Written;
        conflicts += edit.outcome == Apply::Conflict;
        out.push_back({file, edit.outcome});
    }

    if (!list.empty()) {
        VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
        VORLO_TRY_VOID(sys.write_atomic(wrapper_list(layout), join_lines(list), 0600, Owner::root_wheel()));
    }
    if (written + conflicts > 0)
        sys.step("editor settings: " + std::string(kWrapperKey) + " applied to " + std::to_string(written) +
                 " file(s), " + std::to_string(conflicts) + " left alone (another value)");
    return out;
}

std::optional<std::string> remove_text(std::string_view text, std::string_view key, std::string_view value) {
    std::vector<std::string> lines;
    bool dropped = false;
    for (auto& line : split_lines(text)) {
        if (key_line_value(line, key) == std::optional<std::string>(std::string(value))) {
            dropped = true;
            continue;
        }
        lines.push_back(std::move(line));
    }
    if (!dropped) return std::nullopt;

    // The entry that now ends the object must not keep its comma.
    size_t close = lines.size();
    for (size_t i = lines.size(); i-- > 0;)
        if (ltrim(lines[i]).starts_with('}')) {
            close = i;
            break;
        }
    if (close < lines.size()) {
        for (size_t i = close; i-- > 0;) {
            if (blank(lines[i])) continue;
            std::string_view kept = rtrim(lines[i]);
            if (kept.ends_with(',')) {
                while (kept.ends_with(',')) kept.remove_suffix(1);
                lines[i] = std::string(kept);
            }
            break;
        }
    }
    return join_lines(lines);
}

Result<void, Fail> remove_all(Sys& sys, const Layout& layout) {
    const std::string wrapper = wrapper_of(layout);
    for (const auto& line : read_list(sys, layout)) {
        const fs::path file(line);
        if (line.empty() || !sys.is_regular_file(file)) continue;
        auto text = sys.read_string(file);
        if (!text) continue;
        auto changed = remove_text(*text, kWrapperKey, wrapper);
        if (!changed) continue;
        VORLO_TRY_VOID(sys.write_atomic(file, *changed, kSettingsMode, Owner::user()));
    }
    return sys.remove_file(wrapper_list(layout));
}

}  // namespace vorlo::vscode
