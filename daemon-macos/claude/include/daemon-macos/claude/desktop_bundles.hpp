#pragma once
// The Claude desktop app's bundles: which are present, the version each
// declares, whether an executable carries its maker's code signature, and
// the repair of links inside the bundles that others cannot read. Nothing
// here fails: a problem is an absent value, false or a smaller count.
// Paths are real system paths; Sys maps them in fixture mode.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo {

class Sys;
class Layout;

namespace desktop {

// Anthropic's Apple team identifier, compared exactly.
inline constexpr std::string_view kAnthropicTeam = "Q6L2SF6YDW";

// "/Applications/Claude.app", then the home's "Applications/Claude.app".
std::vector<std::filesystem::path> bundle_locations(const Layout& layout);

// The bundles whose "Contents/MacOS/Claude" is a regular file (a link is
// not), in the order of bundle_locations.
std::vector<std::filesystem::path> desktop_bundles(const Sys& sys, const Layout& layout);

// The string "CFBundleShortVersionString" of "Contents/Info.plist" (binary,
// XML or the old text form); nothing when unreadable or not a string. An
// empty string is returned as it is.
std::optional<std::string> bundle_version(const Sys& sys, const std::filesystem::path& bundle);

// Dotted versions compared piece by piece as unsigned numbers ("+" and
// digits; any other piece, and a missing one, counts as 0): true when the
// version is at least the minimum.
bool version_at_least(std::string_view version, std::string_view minimum);

// Whether the executable carries Anthropic's valid code signature.
bool anthropic_signed(const Sys& sys, const std::filesystem::path& executable);

// A link whose own mode lacks the read bit for others.
bool link_unreadable(std::uint32_t mode);

struct LinkEntry {
    std::filesystem::path path;
    std::uint32_t mode = 0;  // the link's own permission bits
    bool operator==(const LinkEntry&) const = default;
};
// Every link below a folder with its own mode, descending into real folders
// only (never through a linked one), sorted component by component; entries
// whose status cannot be read are skipped.
std::vector<LinkEntry> symlinks_below(const Sys& sys, const std::filesystem::path& root);
// The links of symlinks_below that others cannot read.
std::vector<std::filesystem::path> unreadable_symlinks(const Sys& sys, const std::filesystem::path& root);

// Mode 0755 on the link itself (in dry-run mode the step "chmod -h 755 {path}").
bool chmod_link_755(Sys& sys, const std::filesystem::path& link);

// Repairs the unreadable links inside both bundle locations and records
// "repaired {n} unreadable symlink(s) inside Claude.app (findings #2)" when
// any was; the count.
std::uint64_t repair_bundle_links(Sys& sys, const Layout& layout);

}  // namespace desktop
}  // namespace vorlo
