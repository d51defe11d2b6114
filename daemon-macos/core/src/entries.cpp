// Which kind of Claude entry an executable path is, and its version.
#include <array>
#include <utility>

#include "base/lossy_utf8.hpp"
#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/core/core.hpp"

namespace vorlo::daemon {

namespace {

// First match wins. "/.vscode" has no final slash, so ".vscode-server"
// and the like count too.
constexpr std::array<std::pair<std::string_view, EntryKind>, 4> kKindMarks{{
    {"/Claude.app/", EntryKind::Desktop},
    {"/.vscode", EntryKind::Vscode},
    {"/.cursor/", EntryKind::Cursor},
    {"/.windsurf/", EntryKind::Windsurf},
}};

constexpr std::string_view kExtensionMark = "anthropic.claude-code-";

// The text from `from` up to the next "/" or the end.
std::string up_to_slash(const std::string& text, std::size_t from) {
    const auto end = text.find('/', from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

EntryKind entry_kind(std::string_view path) {
    const std::string text = text::utf8_lossy(path);
    for (const auto& [mark, kind] : kKindMarks) {
        if (text.find(mark) != std::string::npos) return kind;
    }
    return EntryKind::Native;
}

std::optional<std::string> entry_version(const Sys& sys, const Layout& layout, std::string_view path) {
    const std::string text = text::utf8_lossy(path);
    const std::string versions = (layout.home() / ".local/share/claude/versions").string() + "/";
    if (text.starts_with(versions)) return up_to_slash(text, versions.size());
    if (auto at = text.find(kExtensionMark); at != std::string::npos) return up_to_slash(text, at + kExtensionMark.size());
    if (text.find("/Claude.app/") != std::string::npos) {
        const auto contents = text.find("/Contents/");
        const std::string bundle = contents == std::string::npos ? text : text.substr(0, contents);
        return desktop::bundle_version(sys, bundle);
    }
    return std::nullopt;
}

}  // namespace vorlo::daemon
