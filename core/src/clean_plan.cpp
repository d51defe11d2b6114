// The planner: the table's rows for one platform and mode, expanded against
// what exists now. Every step looks at a path's own status, so a symbolic link
// anywhere along a rule path stops the expansion there.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "core/clean_listing.hpp"
#include "core/clean_plan.hpp"
#include "os/dir_walk.hpp"

namespace vorlo {

namespace fs = std::filesystem;

// Works out which existing paths a cleanup would remove and which items need handling by other
// means. Roots splits a location into a base folder and a home relative to it, so that targets can
// be stored as text relative to the base. plan_with filters the rule table by platform and mode,
// expands each remaining path against the disk, applies the choice about project files, and then
// sorts and prunes the result. A FolderNames passed in caches folder listings across expansions;
// without one, folders are read afresh.
Roots Roots::make(fs::path root, std::string_view home_rel) {
    while (home_rel.starts_with('/')) home_rel.remove_prefix(1);
    while (home_rel.ends_with('/')) home_rel.remove_suffix(1);
    return Roots{std::move(root), std::string(home_rel)};
}

// Splits a home into parent and name: "/Users/x/" becomes root "/Users" and home_rel "x". Trailing
// slashes go first because filename() would be empty with them. A path with no usable parent or
// name, such as "/", becomes the root itself with an empty home_rel.
Roots Roots::of_path(const fs::path& home) {
    std::string text = home.native();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    fs::path p(text);
    const fs::path name = p.filename();
    if (!p.has_parent_path() || name.empty() || name == "." || name == ".." || p == p.root_path())
        return Roots{home, ""};
    return Roots{p.parent_path(), name.native()};
}

fs::path Roots::home() const {
    fs::path out = root;
    // Empty pieces are skipped, so an empty home_rel gives the root unchanged; appending an empty
    // path would add a trailing separator.
    for (std::string_view piece : text::split(home_rel, '/'))
        if (!piece.empty()) out /= fs::path(std::string(piece));
    return out;
}

namespace clean {

namespace {

const char* const kProjectNames[] = {".claude", "CLAUDE.md", "CLAUDE.local.md", ".mcp.json"};
constexpr std::string_view kProjectNote = " · project file";

// lstat reports on a link itself, so a dangling link still exists and a link to a folder is not a
// real folder.
bool own_status(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

bool exists_own(const fs::path& p) {
    struct stat st;
    return own_status(p, st);
}

bool real_dir(const fs::path& p) {
    struct stat st;
    return own_status(p, st) && S_ISDIR(st.st_mode);
}

// Names in the folder that are valid UTF-8 and match; nothing when the folder
// cannot be opened as a real directory.
std::vector<std::string> matching_names(const fs::path& dir, std::string_view pattern, FolderNames* listed) {
    std::vector<std::string> out;
    auto keep = [&](const Result<std::vector<std::string>, Fail>& names) {
        if (!names) return;
        for (const auto& name : *names) {
            if (text::valid_utf8(name) && glob_match(pattern, name)) out.push_back(name);
        }
    };
    if (listed) {
        keep(listed->of(dir));
    } else {
        keep(os::folder_names(dir, false));
    }
    return out;
}

// Expands one piece at a time, carrying the set of paths that matched so far. For "a/b*" it checks
// that base/a exists, then lists that folder and keeps the names beginning with "b". Folders are
// listed only for pieces with a *; a plain piece costs one status check per candidate.
std::vector<fs::path> expand(const fs::path& base, std::string_view rule_path, FolderNames* listed) {
    std::vector<std::string_view> pieces;
    for (std::string_view piece : text::split(rule_path, '/'))
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.empty()) return {base};

    std::vector<fs::path> candidates{base};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        std::vector<fs::path> next;
        for (const auto& c : candidates) {
            if (!real_dir(c)) continue;
            if (piece.find('*') != std::string_view::npos) {
                for (const auto& name : matching_names(c, piece, listed)) next.push_back(c / name);
            } else if (fs::path p = c / std::string(piece); exists_own(p)) {
                next.push_back(std::move(p));
            }
        }
        // Before the last piece, anything that is not a real folder is dropped. The last piece
        // keeps any type, so a file or a link can itself be a target.
        if (i + 1 < pieces.size()) std::erase_if(next, [](const fs::path& p) { return !real_dir(p); });
        candidates = std::move(next);
    }
    return candidates;
}

bool inside(std::string_view path, std::string_view dir) {
    // The slash test separates "a/b", which is inside "a", from "ab", which is not. A path is not
    // inside itself.
    return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

void add_project_files(const Roots& roots, const ScanSpec& spec, CleanPlan& out) {
    std::vector<std::string> candidates;
    for (std::string_view root : spec.project_roots) {
        while (root.starts_with('/')) root.remove_prefix(1);
        while (root.ends_with('/')) root.remove_suffix(1);
        // A project root equal to the home adds no candidates, so files of these names in the home
        // are left to the rule table.
        if (root == roots.home_rel) continue;
        for (const char* name : kProjectNames) candidates.push_back(std::string(root) + "/" + name);
    }

    if (spec.include_project_dirs) {
        for (const auto& c : candidates) {
            auto abs = check_relative_path(roots.root, c);
            // Candidates that fail the path check or do not exist are passed over without a note.
            if (abs && exists_own(*abs)) out.targets.push_back(Target{c, "project"});
        }
        return;
    }
    for (const auto& c : candidates) {
        // With project folders not included, targets already found by rules are removed when they
        // are a project file or lie inside one, and each is noted as excluded.
        std::erase_if(out.targets, [&](const Target& t) {
            if (t.path != c && !inside(t.path, c)) return false;
            out.excluded.push_back(t.path + std::string(kProjectNote));
            return true;
        });
    }
    // Notes existing project files even when no rule had reached them. Repeats of a note from the
    // step above are merged in settle.
    for (const auto& c : candidates) {
        auto abs = check_relative_path(roots.root, c);
        if (abs && exists_own(*abs)) out.excluded.push_back(c + std::string(kProjectNote));
    }
}

// Sorted by path then rule; one target per path (the smallest rule wins); none
// inside another.
void settle(CleanPlan& out) {
    // A parent path is a prefix of its children and so sorts before them, which means it is
    // already in kept_paths when they are looked at.
    std::sort(out.targets.begin(), out.targets.end());
    std::vector<Target> kept;
    std::set<std::string, std::less<>> kept_paths;
    for (auto& t : out.targets) {
        bool covered = kept_paths.contains(t.path);
        // Tests each ancestor in turn: for "a/b/c" it looks up "a" and then "a/b". The transparent
        // comparator lets a string_view be looked up without making a string.
        for (std::size_t slash = t.path.find('/'); !covered && slash != std::string::npos;
             slash = t.path.find('/', slash + 1))
            covered = kept_paths.contains(std::string_view(t.path).substr(0, slash));
        if (covered) continue;
        kept_paths.insert(t.path);
        kept.push_back(std::move(t));
    }
    out.targets = std::move(kept);

    std::sort(out.excluded.begin(), out.excluded.end());
    out.excluded.erase(std::unique(out.excluded.begin(), out.excluded.end()), out.excluded.end());
}

CleanPlan plan_with(const Roots& roots, const ScanSpec& spec, FolderNames* listed) {
    CleanPlan out;
    const fs::path home = roots.home();
    const auto platform = static_cast<std::uint8_t>(spec.platform);
    for (const CleanRule& rule : RULES) {
        if (rule.platform != platform) continue;
        if (rule.thorough_only && spec.mode != CleanMode::Thorough) continue;
        // Special rows are not looked up on disk; their path and description are passed on as text
        // for the item.
        if (rule.special) {
            out.platform_items.push_back(
                PlatformItem{std::string(rule.id), std::string(rule.path), std::string(rule.description)});
            continue;
        }
        // System rows start at the root, the others at the home, yet targets from both are stored
        // relative to the root.
        for (const auto& c : expand(rule.system ? roots.root : home, rule.path, listed)) {
            if (auto rel = relative_text(roots.root, c)) out.targets.push_back(Target{std::move(*rel), std::string(rule.id)});
        }
    }
    add_project_files(roots, spec, out);
    settle(out);
    return out;
}

}  // namespace

CleanPlan plan(const Roots& roots, const ScanSpec& spec) { return plan_with(roots, spec, nullptr); }

CleanPlan plan(const Roots& roots, const ScanSpec& spec, FolderNames& listed) { return plan_with(roots, spec, &listed); }

}  // namespace clean

// Reads a folder at most once per path spelling and keeps failures too, so later changes on disk
// are not seen through the same FolderNames.
const FolderNames::Listing& FolderNames::listing(const fs::path& dir) {
    auto it = listed_.find(dir.native());
    if (it != listed_.end()) return it->second;
    auto entries = os::folder_entries(dir, true);
    if (!entries) return listed_.emplace(dir.native(), Listing{unexpected(entries.error()), {}}).first->second;
    Listing l{std::vector<std::string>{}, {}};
    l.names->reserve(entries->size());
    l.types.reserve(entries->size());
    for (auto& e : *entries) {
        // Names and types are appended together, so the same index in both lists means the same
        // entry.
        l.names->push_back(std::move(e.name));
        l.types.push_back(e.type);
    }
    return listed_.emplace(dir.native(), std::move(l)).first->second;
}

const Result<std::vector<std::string>, Fail>& FolderNames::of(const fs::path& dir) { return listing(dir).names; }

const std::vector<os::EntryType>& FolderNames::types_of(const fs::path& dir) { return listing(dir).types; }

}  // namespace vorlo
