// The editors' wrapper setting, edited in place: users keep comments,
// trailing commas and their own layout in these files, which a JSON rewrite
// would lose. The file is read as the editor reads it (JSON with comments,
// the last of repeated keys wins, dotted keys and a "claudeCode" object
// resolved as its settings tree resolves them); only the bytes of our
// member change, and taking it out gives the user's bytes back.
#include "daemon-macos/claude/editors.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/jsonc.hpp"
#include "exit/identity_checks.hpp"

namespace vorlo::vscode {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kEditors = {"Code", "Code - Insiders", "VSCodium", "Cursor", "Windsurf"};
constexpr std::uint32_t kSettingsMode = 0644;
constexpr std::uint32_t kUserDirMode = 0755;

// The key's object form: "claudeCode": {"claudeProcessWrapper": ...}.
constexpr std::string_view kWrapperGroup = kWrapperKey.substr(0, kWrapperKey.rfind('.'));
constexpr std::string_view kWrapperLeaf = kWrapperKey.substr(kWrapperKey.rfind('.') + 1);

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

// Blank as the editor's scanner sees it: spaces and tabs only.
bool blank(char c) { return c == ' ' || c == '\t'; }
bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

size_t skip_blanks(std::string_view text, size_t at) {
    const size_t next = text.find_first_not_of(" \t", at);
    return next == std::string_view::npos ? text.size() : next;
}

std::string quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

std::string member_text(std::string_view key, std::string_view wrapper) { return quoted(key) + ": " + quoted(wrapper); }

std::string entry_line(std::string_view wrapper) { return "  " + member_text(kWrapperKey, wrapper); }

// The length of the line break at `at` (CR LF, a lone CR or LF), 0 where
// none starts.
size_t break_len(std::string_view text, size_t at) {
    if (at >= text.size() || (text[at] != '\r' && text[at] != '\n')) return 0;
    return text.substr(at).starts_with("\r\n") ? 2 : 1;
}

// The first line break at or after `from`, else the text's first, else LF:
// the line end a line we add takes, so that it matches its neighbours.
std::string_view break_near(std::string_view text, size_t from) {
    size_t at = text.find_first_of("\r\n", from);
    if (at == std::string_view::npos) at = text.find_first_of("\r\n");
    if (at == std::string_view::npos) return "\n";
    return text.substr(at, break_len(text, at));
}

// The end of the line holding `at`: its first CR or LF, or the text's end.
size_t line_end(std::string_view text, size_t at) {
    const size_t end = text.find_first_of("\r\n", at);
    return end == std::string_view::npos ? text.size() : end;
}

// The start of the line holding `at`.
size_t line_start(std::string_view text, size_t at) {
    const size_t nl = at == 0 ? std::string_view::npos : text.find_last_of("\r\n", at - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
}

std::string wrapper_of(const Layout& layout) { return path_text(layout.dormit()); }

std::vector<std::string> read_list(Sys& sys, const Layout& layout) {
    auto text = sys.read_string(wrapper_list(layout));
    if (!text) return {};
    return split_lines(*text);
}

// Our member as the object's first, on a line of its own: a line break, the
// brace line's indent and two blanks more, the member, a comma when others
// follow. It goes at the end of the brace's line when only blanks follow the
// brace there, else right after the brace (the rest of that line then
// continues after ours). Every byte of the text stays, and the added bytes
// are one run that `remove_text` knows again.
std::string insert_first(std::string_view text, const jsonc::Value& object, std::string_view key,
                         std::string_view wrapper) {
    const size_t after = object.begin + 1;
    const size_t rest = skip_blanks(text, after);
    const bool brace_ends_line = break_len(text, rest) > 0;
    const size_t at = brace_ends_line ? rest : after;
    const size_t start = line_start(text, object.begin);
    std::string added(break_near(text, at));
    added.append(text.substr(start, skip_blanks(text, start) - start)).append("  ").append(member_text(key, wrapper));
    if (!object.members.empty()) added += ',';
    std::string out(text.substr(0, at));
    out.append(added).append(text.substr(at));
    return out;
}

// Whether the editor, reading the text, takes `wrapper` for the key.
bool editor_reads(std::string_view text, std::string_view wrapper) {
    const auto top = jsonc::read(text);
    if (!top) return false;
    const auto s = jsonc::setting(*top, kWrapperKey);
    return s.state == jsonc::Setting::State::Value && s.value->kind == jsonc::Kind::String && s.value->text == wrapper;
}

struct Edit {
    Apply outcome;
    std::optional<std::string> text;  // the new text when the file is to be written
};

// The one answer the editor gives is checked on the text to be written, so a
// file is reported written only where the editor then reads our value.
Edit checked(std::string text, std::string_view wrapper) {
    if (!editor_reads(text, wrapper)) return {Apply::Conflict, std::nullopt};
    return {Apply::Written, std::move(text)};
}

bool ours_string(const Layout& layout, const jsonc::Value& v) {
    return v.kind == jsonc::Kind::String && value_is_ours(layout, v.text);
}

Edit edit_settings(const Layout& layout, std::string_view text, std::string_view wrapper) {
    const auto top = jsonc::read(text);
    if (!top) return {Apply::Conflict, std::nullopt};
    if (top->kind == jsonc::Kind::None) {
        // Only white space and comments, which the editor reads as no
        // settings: our object after them.
        const std::string_view eol = break_near(text, 0);
        std::string out(text);
        if (!out.empty() && !out.ends_with('\n') && !out.ends_with('\r')) out += eol;
        out.append("{").append(eol).append(entry_line(wrapper)).append(eol).append("}").append(eol);
        return {Apply::Written, std::move(out)};
    }
    if (top->kind != jsonc::Kind::Object) return {Apply::Conflict, std::nullopt};

    // What the editor reads decides: the dotted key and the "claudeCode"
    // object resolved as its settings tree resolves them.
    const jsonc::Setting now = jsonc::setting(*top, kWrapperKey);
    if (now.state == jsonc::Setting::State::Built) return {Apply::Conflict, std::nullopt};
    if (now.state == jsonc::Setting::State::Value) {
        const jsonc::Value& v = *now.value;
        if (!ours_string(layout, v)) return {Apply::Conflict, std::nullopt};
        if (v.text == wrapper) return {Apply::AlreadySet, std::nullopt};
        std::string out(text.substr(0, v.begin));
        out.append(quoted(wrapper)).append(text.substr(v.end));
        return checked(std::move(out), wrapper);
    }
    // The editor reads none. A wrapper of the user's that it does not read
    // (hidden by a "claudeCode" object after it) is still theirs: ours would
    // take its place.
    for (const auto& place : jsonc::members_named(*top, kWrapperKey))
        if (!ours_string(layout, place.member().value)) return {Apply::Conflict, std::nullopt};
    // First in the file; where a "claudeCode" object replaces that in the
    // editor's tree, first inside the object the editor reads.
    std::string first = insert_first(text, *top, kWrapperKey, wrapper);
    if (editor_reads(first, wrapper)) return {Apply::Written, std::move(first)};
    const jsonc::Member* group = top->last(kWrapperGroup);
    if (!group || group->value.kind != jsonc::Kind::Object) return {Apply::Conflict, std::nullopt};
    return checked(insert_first(text, group->value, kWrapperLeaf, wrapper), wrapper);
}

// Whether [from, to) holds only blanks.
bool blank_between(std::string_view text, size_t from, size_t to) { return from <= to && blank(text.substr(from, to - from)); }

// The byte ranges that take one member out. The run `insert_first` adds (the
// object's first member, after nothing but blanks, one line break and blanks,
// its comma right after the value) goes whole, line break before it
// included. Any other member goes with its separator: alone on its lines,
// with those lines and their line end; sharing a line, with its comma and
// the blanks after each. Anything between the value and its comma (a
// comment) stays.
void cuts_for(std::string_view text, const jsonc::Place& place, std::vector<std::pair<size_t, size_t>>& cuts) {
    const jsonc::Member& m = place.member();
    const size_t inside = place.object->begin + 1;
    const size_t value_end = m.value.end;
    const bool comma_follows = !m.comma || *m.comma == value_end;
    if (place.index == 0 && comma_follows) {
        size_t q = m.key_begin;
        while (q > inside && blank(text[q - 1])) --q;
        size_t b = std::string_view::npos;  // the line break just before the indent
        if (q >= inside + 2 && text.substr(q - 2, 2) == "\r\n") {
            b = q - 2;
        } else if (q >= inside + 1 && (text[q - 1] == '\n' || text[q - 1] == '\r')) {
            b = q - 1;
        }
        if (b != std::string_view::npos && blank_between(text, inside, b)) {
            cuts.emplace_back(b, m.comma ? *m.comma + 1 : value_end);
            return;
        }
    }
    const size_t begin = m.key_begin;
    size_t end = value_end;
    std::optional<size_t> lone_comma;
    if (m.comma) {
        if (blank_between(text, value_end, *m.comma)) {
            end = *m.comma + 1;
        } else {
            lone_comma = *m.comma;
        }
    }
    const size_t first = line_start(text, begin);
    const size_t last = line_end(text, end);
    if (!lone_comma && blank_between(text, first, begin) && blank_between(text, end, last)) {
        cuts.emplace_back(first, last + break_len(text, last));
        return;
    }
    cuts.emplace_back(begin, skip_blanks(text, end));
    if (lone_comma) cuts.emplace_back(*lone_comma, skip_blanks(text, *lone_comma + 1));
}

}  // namespace

fs::path wrapper_list(const Layout& layout) { return layout.state_dir() / "vscode-wrapper.files"; }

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

std::vector<fs::path> conflicting_files(Sys& sys, const Layout& layout) {
    const std::string wrapper = wrapper_of(layout);
    std::vector<fs::path> out;
    for (auto editor : kEditors) {
        const fs::path folder = layout.home() / "Library/Application Support" / std::string(editor);
        const fs::path file = folder / "User/settings.json";
        if (!sys.is_dir(folder) || !sys.is_regular_file(file)) continue;
        auto text = sys.read_string(file);
        if (!text || edit_settings(layout, *text, wrapper).outcome == Apply::Conflict) out.push_back(file);
    }
    return out;
}

std::optional<std::string> remove_text(std::string_view text, std::string_view key, std::string_view value) {
    const auto top = jsonc::read(text);
    if (!top || top->kind != jsonc::Kind::Object) return std::nullopt;
    std::vector<std::pair<size_t, size_t>> cuts;
    for (const auto& place : jsonc::members_named(*top, key)) {
        const jsonc::Value& v = place.member().value;
        if (v.kind == jsonc::Kind::String && v.text == value) cuts_for(text, place, cuts);
    }
    if (cuts.empty()) return std::nullopt;
    std::sort(cuts.begin(), cuts.end());
    std::string out;
    size_t at = 0;
    for (const auto& [from, to] : cuts) {
        if (from > at) out.append(text.substr(at, from - at));
        at = std::max(at, to);
    }
    out.append(text.substr(at));
    return out;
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
