#pragma once
// What a cleanup may ever remove, and the planner that turns it into the paths
// that exist now. One static table of rules decides; the planner only reads the
// file system (status without following links, directory listings) and never
// changes anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/names.hpp"
#include "ipc/state.hpp"

namespace vorlo {

// One row of the table. `path` is a "/"-separated relative path whose pieces may
// hold `*` wildcards, or for a special row the name of the item.
struct CleanRule {
    std::string_view id;  // platform word, origin, item: the `rule` of what the row produces
    std::string_view path;
    std::string_view description;  // becomes the note of a platform item
    std::uint8_t platform;         // value of `Platform`
    bool thorough_only;
    bool system;   // relative to the file-system root, otherwise to the home
    bool special;  // names no path: a platform item, never looked up on disk
};

enum class CleanMode { Normal, Thorough };

namespace wire {
template <> struct Names<CleanMode> {
    static constexpr std::string_view list[] = {"normal", "thorough"};
};
}  // namespace wire

// JSON forms: keys in declaration order, all required when read, unknown keys
// ignored, a missing key named in the error ("missing field `home_rel`").

struct ScanSpec {
    Platform platform = Platform::Macos;
    CleanMode mode = CleanMode::Normal;
    bool include_project_dirs = false;
    std::vector<std::string> project_roots;  // relative to the root; outer "/" ignored

    bool operator==(const ScanSpec&) const = default;
    nlohmann::ordered_json to_value() const;
    static Result<ScanSpec> from_value(const nlohmann::json& v);
};

// The plan's root folder and the home below it. The home is `root` joined with
// every non-empty "/"-separated piece of `home_rel`.
struct Roots {
    std::filesystem::path root;  // absolute folder
    std::string home_rel;        // no leading or trailing "/"; empty when the home is the root

    // `root` as given; every leading and trailing "/" trimmed from `home_rel`.
    static Roots make(std::filesystem::path root, std::string_view home_rel);
    // The home's parent as root and its last component as home_rel; a path
    // without parent or final name (the root folder itself) is the root, with
    // an empty home_rel. "/Users/alice" gives "/Users" and "alice".
    static Roots of_path(const std::filesystem::path& home);

    std::filesystem::path home() const;

    bool operator==(const Roots&) const = default;
    nlohmann::ordered_json to_value() const;
    static Result<Roots> from_value(const nlohmann::json& v);
};

struct Target {
    std::string path;  // relative to the plan's root, "/" separators
    std::string rule;  // the producing row's id, or "project"

    auto operator<=>(const Target&) const = default;
    nlohmann::ordered_json to_value() const;
    static Result<Target> from_value(const nlohmann::json& v);
};

// Something a cleanup handles that is no path: a pf.conf block, a group, a
// keychain item.
struct PlatformItem {
    std::string rule;
    std::string what;  // the row's path text
    std::string note;  // the row's description

    bool operator==(const PlatformItem&) const = default;
    nlohmann::ordered_json to_value() const;
    static Result<PlatformItem> from_value(const nlohmann::json& v);
};

// Targets sorted by path then rule (byte order), unique paths, none inside
// another; `excluded` sorted and unique.
struct CleanPlan {
    std::vector<Target> targets;
    std::vector<PlatformItem> platform_items;
    std::vector<std::string> excluded;
};

namespace clean {

// 81 rows: 36 macOS, then 26 Linux, then 19 Windows.
extern const std::span<const CleanRule> RULES;

// `*` matches any run of bytes including none; no other wildcard or escape, and
// a leading "." is an ordinary character. Prefix and suffix may not overlap;
// middle pieces are found leftmost, in order.
bool glob_match(std::string_view pattern, std::string_view name);

// Validates a root-relative text and joins it to the root. Refused, with the
// text as the error: an empty text; an empty piece (leading, trailing or double
// "/"); "." or ".."; a piece holding a backslash or NUL; a two-byte piece whose
// second byte is ":" (a drive prefix).
Result<std::filesystem::path> check_relative_path(const std::filesystem::path& root, std::string_view rel);

// The path below the root as "/"-separated text. None when the root is no
// component-wise prefix of the path, when a remaining component is ".", ".."
// or not valid UTF-8, or when nothing remains.
std::optional<std::string> relative_text(const std::filesystem::path& root, const std::filesystem::path& path);

// Never fails: unreadable or missing paths produce nothing.
CleanPlan plan(const Roots& roots, const ScanSpec& spec);

}  // namespace clean
}  // namespace vorlo
