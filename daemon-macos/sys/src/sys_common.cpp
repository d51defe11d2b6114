// Pieces the gateway's sides build their operations from: words and rows
// of tool output, command lines, and a mark made of the gateway's own
// group and mode changes.
#include "base/text.hpp"
#include "sys_inside.hpp"

namespace vorlo::sys_detail {

namespace fs = std::filesystem;

namespace {

// The words of a text, split at Unicode White_Space, the way ps rows are.
template <typename F>
void each_word(std::string_view s, F&& f) {
    size_t i = text::skip_white_space(s, 0);
    while (i < s.size()) {
        const size_t start = i;
        while (i < s.size() && text::white_space_len(s, i) == 0) ++i;
        if (f(s.substr(start, i - start))) return;
        i = text::skip_white_space(s, i);
    }
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto v = text::parse_unsigned(s, 0xffffffffu);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::string join_args(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) line += ' ';
        line += argv[i];
    }
    return line;
}

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::vector<std::string> group_create_argv(std::string_view id, std::string_view name) {
    return {"/usr/sbin/dseditgroup", "-o", "create", "-r", "Brenmoor " + std::string(id), std::string(name)};
}

std::vector<std::string> group_delete_argv(std::string_view name) {
    return {"/usr/sbin/dseditgroup", "-o", "delete", std::string(name)};
}

Result<std::uint32_t, Fail> group_created(Sys& s, std::string_view name) {
    auto gid = s.group_gid(name);
    if (!gid) return unexpected(Fail("GROUP_SETUP_FAILED", std::string(name)));
    s.step("isolation group " + std::string(name) + " (" + std::to_string(*gid) + ") created");
    return *gid;
}

std::string_view first_word(std::string_view line) {
    std::string_view word;
    each_word(line, [&](std::string_view w) {
        word = w;
        return true;
    });
    return word;
}

bool has_word(std::string_view s, std::string_view word) {
    bool found = false;
    each_word(s, [&](std::string_view w) { return found = w == word; });
    return found;
}

bool has_row(std::string_view table, std::string_view pid) {
    for (std::string_view line : text::lines(table))
        if (first_word(line) == pid) return true;
    return false;
}

Result<std::uint32_t, Fail> mark_through(Sys& s, const fs::path& p, std::uint32_t gid) {
    const std::uint32_t previous = s.file_group(p).value_or(0);
    const auto m = s.mode(p);
    VORLO_TRY_VOID(s.set_group(p, gid));
    VORLO_TRY_VOID(s.set_mode(p, m ? (*m | 02000) : 02755));
    return previous;
}

Result<void, Fail> unset_mark_bit(Sys& s, const fs::path& p) {
    const auto m = s.mode(p);
    return s.set_mode(p, m ? (*m & ~02000u) : 0755);
}

Result<void, Fail> chmod_regular(Sys& s, const fs::path& p, std::uint32_t mode) {
    if (!s.is_regular_file(p)) return unexpected(fail_path("PATH_NOT_REGULAR", p));
    return s.set_mode(p, mode);
}

}  // namespace vorlo::sys_detail
