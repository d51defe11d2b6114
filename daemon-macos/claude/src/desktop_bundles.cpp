/*
 * Looks for the Claude desktop app in two fixed places, reads its declared version, asks whether
 * its executable is signed by the expected team, and repairs links inside it. The list from
 * bundle_locations sets the order for the rest: desktop_bundles filters it by executable, while
 * repair_bundle_links walks it unfiltered. A repair runs from symlinks_below through
 * unreadable_symlinks to chmod_link_755. No state is kept between calls, and the disk is reached
 * only through Sys.
 */
#include "daemon-macos/claude/desktop_bundles.hpp"

#include <algorithm>

#include "base/plist.hpp"
#include "base/text.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kExecutable = "Contents/MacOS/Claude";

std::uint64_t version_piece(std::string_view piece) { return text::parse_unsigned(piece).value_or(0); }

}  // namespace

std::vector<fs::path> bundle_locations(const Layout& layout) {
    return {"/Applications/Claude.app", layout.home() / "Applications/Claude.app"};
}

std::vector<fs::path> desktop_bundles(const Sys& sys, const Layout& layout) {
    std::vector<fs::path> out;
    for (const auto& bundle : bundle_locations(layout))
        if (sys.is_regular_file(bundle / kExecutable)) out.push_back(bundle);
    return out;
}

std::optional<std::string> bundle_version(const Sys& sys, const fs::path& bundle) {
    auto bytes = sys.read(bundle / "Contents/Info.plist");
    if (!bytes) return std::nullopt;
    auto value = plist::parse(*bytes);
    if (!value) return std::nullopt;
    const std::string* version = value->find_string("CFBundleShortVersionString");
    if (!version) return std::nullopt;
    return *version;
}

bool version_at_least(std::string_view version, std::string_view minimum) {
    const auto a = text::split(version, '.');
    const auto b = text::split(minimum, '.');
    // The longer version sets the number of rounds and the first difference decides. "1.10" is at
    // least "1.9" because 10 > 9, while "1.44121" is below "1.44121.1" because its missing third
    // piece counts as 0.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? version_piece(a[i]) : 0;
        const std::uint64_t y = i < b.size() ? version_piece(b[i]) : 0;
        if (x != y) return x > y;
    }
    return true;
}

bool anthropic_signed(const Sys& sys, const fs::path& executable) {
    return sys.signed_by_team(executable, kAnthropicTeam);
}

// Tests only the read bit for others: 0750 gives true, 0755 gives false.
bool link_unreadable(std::uint32_t mode) { return (mode & 0004) == 0; }

std::vector<LinkEntry> symlinks_below(const Sys& sys, const fs::path& root) {
    std::vector<fs::path> work{root};
    std::vector<LinkEntry> out;
    while (!work.empty()) {
        const fs::path folder = std::move(work.back());
        work.pop_back();
        for (auto& entry : sys.list_dir(folder)) {
            // Relies on is_dir being false for a link to a folder: such a link must reach the
            // second branch, to be listed and not followed. Otherwise a link back to a parent
            // could keep the walk going forever.
            if (sys.is_dir(entry)) {
                work.push_back(std::move(entry));
            } else if (sys.is_symlink(entry)) {
                if (auto mode = sys.mode(entry)) out.push_back({std::move(entry), *mode});
            }
        }
    }
    // Path order is component by component.
    std::sort(out.begin(), out.end(), [](const LinkEntry& a, const LinkEntry& b) { return a.path < b.path; });
    return out;
}

std::vector<fs::path> unreadable_symlinks(const Sys& sys, const fs::path& root) {
    std::vector<fs::path> out;
    for (auto& link : symlinks_below(sys, root))
        if (link_unreadable(link.mode)) out.push_back(std::move(link.path));
    return out;
}

bool chmod_link_755(Sys& sys, const fs::path& link) { return sys.chmod_link_755(link); }

std::uint64_t repair_bundle_links(Sys& sys, const Layout& layout) {
    std::uint64_t n = 0;
    // A failed chmod is left out of the count and does not stop the remaining links.
    for (const auto& bundle : bundle_locations(layout))
        for (const auto& link : unreadable_symlinks(sys, bundle))
            if (chmod_link_755(sys, link)) ++n;
    if (n > 0) sys.step("repaired " + std::to_string(n) + " unreadable symlink(s) inside Claude.app (findings #2)");
    return n;
}

}  // namespace vorlo::desktop
