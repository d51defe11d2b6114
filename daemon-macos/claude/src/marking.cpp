#include "daemon-macos/claude/marking.hpp"

#include <algorithm>
#include <array>

#include "base/fail.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/sys/layout.hpp"

namespace vorlo::marking {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 4> kEditorFolders = {".vscode", ".vscode-insiders", ".cursor", ".windsurf"};
constexpr std::string_view kExtensionPrefix = "anthropic.claude-code-";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string name_of(const fs::path& p) { return text::utf8_lossy(p.filename().native()); }

std::vector<fs::path> subfolders(const Sys& sys, const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : sys.list_dir(dir))
        if (sys.is_dir(e)) out.push_back(std::move(e));
    return out;
}

// Editors' extension binaries: X/resources/native-binar*/claude and
// X/resources/native-binaries/*/claude.
void editor_targets(const Sys& sys, const fs::path& home, std::vector<fs::path>& out) {
    auto add_if_file = [&](const fs::path& p) {
        if (sys.is_regular_file(p)) out.push_back(p);
    };
    for (const char* editor : kEditorFolders) {
        for (const auto& ext : subfolders(sys, home / editor / "extensions")) {
            if (!starts_with(name_of(ext), kExtensionPrefix)) continue;
            for (const auto& r : subfolders(sys, ext / "resources")) {
                const std::string name = name_of(r);
                if (!starts_with(name, "native-binar")) continue;
                add_if_file(r / "claude");
                if (name == "native-binaries")
                    for (const auto& platform : subfolders(sys, r)) add_if_file(platform / "claude");
            }
        }
    }
}

const LedgerRow* row_for(const std::vector<LedgerRow>& rows, const fs::path& path) {
    for (const auto& r : rows)
        if (r.path == path) return &r;  // path equality is component by component
    return nullptr;
}

fs::path ledger_path(const Layout& layout) { return layout.state_dir() / kLedgerName; }

// A name with a line end or a tab would add or bend ledger rows.
bool fits_ledger(const std::string& path_text) {
    return path_text.find_first_of("\t\r\n") == std::string::npos;
}

}  // namespace

std::vector<fs::path> targets(const Sys& sys, const Layout& layout) {
    const fs::path& home = layout.home();
    std::vector<fs::path> out;
    for (const auto& bundle : desktop::bundle_locations(layout)) {
        fs::path exe = bundle / "Contents/MacOS/Claude";
        if (sys.is_regular_file(exe)) out.push_back(std::move(exe));
    }
    for (auto& e : sys.list_dir(home / ".local/share/claude/versions"))
        if (sys.is_regular_file(e)) out.push_back(std::move(e));
    editor_targets(sys, home, out);
    for (const auto& a : subfolders(sys, home / "Library/Application Support/Claude/claude-code"))
        for (const auto& b : subfolders(sys, a)) {
            fs::path exe = b / "claude.app/Contents/MacOS/claude";
            if (sys.is_regular_file(exe)) out.push_back(std::move(exe));
        }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool is_claude_exe(const Layout& layout, std::string_view path) {
    const std::string h = path_text(layout.home());
    if (path == "/Applications/Claude.app/Contents/MacOS/Claude") return true;
    if (path == h + "/Applications/Claude.app/Contents/MacOS/Claude") return true;
    if (starts_with(path, h + "/.local/share/claude/versions/")) return true;
    if (path == h + "/.local/bin/claude") return true;
    if (contains(path, "/extensions/anthropic.claude-code-") &&
        (ends_with(path, "/resources/native-binary/claude") ||
         (contains(path, "/resources/native-binaries/") && ends_with(path, "/claude"))))
        return true;
    return starts_with(path, h + "/Library/Application Support/Claude/claude-code/") &&
           ends_with(path, "/claude.app/Contents/MacOS/claude");
}

std::string ledger_text(const std::vector<LedgerRow>& rows) {
    std::string out;
    for (const auto& r : rows) out += path_text(r.path) + "\t" + std::to_string(r.gid) + "\n";
    return out;
}

std::vector<LedgerRow> parse_ledger(std::string_view content) {
    std::vector<LedgerRow> rows;
    for (std::string_view line : text::lines(content)) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto gid = text::parse_unsigned(line.substr(tab + 1), 0xffffffffu);
        if (!gid) continue;
        rows.push_back({fs::path(std::string(line.substr(0, tab))), static_cast<std::uint32_t>(*gid)});
    }
    return rows;
}

std::vector<LedgerRow> read_ledger(const Sys& sys, const Layout& layout) {
    auto content = sys.read_string(ledger_path(layout));
    if (!content) return {};
    return parse_ledger(*content);
}

namespace {

Result<void, Fail> write_ledger(Sys& sys, const Layout& layout, const std::vector<LedgerRow>& rows) {
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    return sys.write_atomic(ledger_path(layout), ledger_text(rows), 0600, Owner::root_wheel());
}

}  // namespace

Result<MarkReport, Fail> mark_all(Sys& sys, const Layout& layout, std::uint32_t gid) {
    const std::vector<LedgerRow> before = read_ledger(sys, layout);
    std::vector<LedgerRow> ledger = before;
    // Rows written ahead of a marking that did not happen.
    std::vector<fs::path> ahead;
    MarkReport report;
    for (const auto& t : targets(sys, layout)) {
        const auto group = sys.file_group(t);
        const auto mode = sys.mode(t);
        if (group == gid && mode && (*mode & 02000)) continue;  // already marked: no signature check
        if (!desktop::anthropic_signed(sys, t)) {
            report.unsigned_.push_back(t);
            continue;
        }
        // A file's group is on disk in the ledger before the file takes the
        // install group: a ledger that cannot be written leaves the file as
        // it was, never marked with its former group lost. (A plan changes
        // nothing, so it writes the ledger once, at the end.)
        const bool new_row = !row_for(ledger, t) && fits_ledger(path_text(t));
        if (new_row && group) {
            ledger.push_back({t, *group});
            VORLO_TRY_VOID(sys.write_ahead([&] { return write_ledger(sys, layout, ledger); }));
            ahead.push_back(t);
        }
        auto previous = sys.mark_file(t, gid, {sys.uid(), 0});
        if (!previous) {
            report.failed.push_back(t);
            continue;
        }
        ahead.erase(std::remove(ahead.begin(), ahead.end(), t), ahead.end());
        // The group of the first marking is the one given back later.
        if (new_row) {
            if (auto it = std::find_if(ledger.begin(), ledger.end(), [&](const LedgerRow& r) { return r.path == t; });
                it != ledger.end())
                it->gid = *previous;
            else
                ledger.push_back({t, *previous});
        }
        report.marked.push_back(t);
    }
    // Rows of files that stayed unmarked go again.
    std::erase_if(ledger, [&](const LedgerRow& r) { return std::find(ahead.begin(), ahead.end(), r.path) != ahead.end(); });
    if (report.marked.empty()) {
        if (!ahead.empty()) {
            // The rows written ahead go again, as they were written.
            VORLO_TRY_VOID(sys.write_ahead([&] {
                return before.empty() ? sys.remove_file(ledger_path(layout)) : write_ledger(sys, layout, before);
            }));
        }
        return report;
    }
    VORLO_TRY_VOID(write_ledger(sys, layout, ledger));
    sys.step("marked " + std::to_string(report.marked.size()) +
             " Claude executable(s) with the isolation group (setgid)");
    return report;
}

Result<std::uint64_t, Fail> unmark_all(Sys& sys, const Layout& layout, std::uint32_t gid) {
    const std::vector<LedgerRow> ledger = read_ledger(sys, layout);
    std::uint64_t count = 0;
    for (const auto& t : targets(sys, layout)) {
        if (sys.file_group(t) != gid) continue;
        const LedgerRow* row = row_for(ledger, t);
        VORLO_TRY(const bool done, sys.unmark_file(t, gid, row ? row->gid : sys.gid(), {sys.uid(), 0}));
        if (done) ++count;
    }
    VORLO_TRY_VOID(sys.remove_file(ledger_path(layout)));
    if (count > 0) sys.step("restored the original group of " + std::to_string(count) + " Claude executable(s)");
    return count;
}

namespace {

// Whether the path begins with the prefix, component by component.
bool begins_with(const fs::path& path, const fs::path& prefix) {
    auto i = path.begin(), ie = path.end();
    for (const auto& piece : prefix) {
        if (piece.empty()) continue;  // a trailing "/"
        if (i == ie || *i != piece) return false;
        ++i;
    }
    return true;
}

}  // namespace

bool official_link_target_ok(const fs::path& target, const fs::path& versions, const fs::path& mapped_versions) {
    return begins_with(target, versions) || begins_with(target, mapped_versions) ||
           begins_with(target, "../share/claude/versions");
}

bool repair_official_symlink(Sys& sys, const Layout& layout) {
    const fs::path link = layout.home() / ".local/bin/claude";
    if (!sys.is_symlink(link)) return false;
    const auto mode = sys.mode(link);
    if (!mode || (*mode & 0004)) return false;
    const fs::path versions = layout.home() / ".local/share/claude/versions";
    if (!official_link_target_ok(sys.read_link(link).value_or(fs::path()), versions, sys.fs(versions)))
        return false;
    if (!desktop::chmod_link_755(sys, link)) return false;
    sys.step("~/.local/bin/claude symlink mode restored to 0755 (findings #8)");
    return true;
}

}  // namespace vorlo::marking
