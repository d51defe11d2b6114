// Pattern matching and the checks that keep every cleanup path below its root.
#include <cstring>

#include "base/text.hpp"
#include "core/clean_plan.hpp"

namespace vorlo::clean {

namespace fs = std::filesystem;

// Matches names against patterns in which * stands for any run of characters, and converts between
// relative text and paths under a root. check_relative_path goes from text to path and refuses
// pieces that could leave the root; relative_text goes back and gives nothing for the root itself
// or a path outside it. Both compare or join text without touching the disk.
bool glob_match(std::string_view pattern, std::string_view name) {
    auto pieces = text::split(pattern, '*');
    if (pieces.size() == 1) return name == pattern;
    std::string_view first = pieces.front(), last = pieces.back();
    // Keeps prefix and suffix from sharing characters: "ab*ba" needs 4, so "aba" does not match.
    if (name.size() < first.size() + last.size()) return false;
    if (!name.starts_with(first) || !name.ends_with(last)) return false;
    std::size_t pos = first.size();
    const std::size_t end = name.size() - last.size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        std::string_view window = name.substr(pos, end - pos);
        // Taking the leftmost hit leaves the most room for the pieces that follow.
        auto at = window.find(pieces[i]);
        if (at == std::string_view::npos) return false;
        pos += at + pieces[i].size();
    }
    return true;
}

Result<fs::path> check_relative_path(const fs::path& root, std::string_view rel) {
    if (rel.empty()) return err(std::string(rel));
    fs::path out = root;
    for (std::string_view piece : text::split(rel, '/')) {
        // Also refuses backslashes, embedded NULs and drive forms such as "C:".
        const bool bad = piece.empty() || piece == "." || piece == ".." ||
                         piece.find('\\') != std::string_view::npos ||
                         piece.find('\0') != std::string_view::npos || (piece.size() == 2 && piece[1] == ':');
        if (bad) return err(std::string(rel));
        out /= fs::path(std::string(piece));
    }
    return out;
}

namespace {

// Components without the empty ones a trailing "/" leaves.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
        if (!c.empty()) out.push_back(c);
    return out;
}

}  // namespace

std::optional<std::string> relative_text(const fs::path& root, const fs::path& path) {
    auto r = components(root), p = components(path);
    if (p.size() <= r.size()) return std::nullopt;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != p[i]) return std::nullopt;
    std::string out;
    for (std::size_t i = r.size(); i < p.size(); ++i) {
        const std::string& name = p[i].native();
        if (name == "." || name == ".." || name == "/" || !text::valid_utf8(name)) return std::nullopt;
        if (!out.empty()) out += '/';
        out += name;
    }
    return out;
}

}  // namespace vorlo::clean
