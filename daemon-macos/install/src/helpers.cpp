// Installing, checking, restoring and removing the wrap tools.
#include "daemon-macos/install/helpers.hpp"

#include <cstdio>

#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::helpers {

namespace fs = std::filesystem;

namespace {

// The leading 2 is the setgid bit: whoever runs dormit, the process takes the file's group as its
// effective group.
constexpr std::uint32_t kDormitMode = 02755;
constexpr std::uint32_t kToolMode = 0755;
// The kept copies have no execute or setgid bit, so they are only bytes to restore from.
constexpr std::uint32_t kCopyMode = 0600;

bool is_dormit(std::string_view tool) { return tool == "dormit"; }

std::uint32_t tool_mode(std::string_view tool) { return is_dormit(tool) ? kDormitMode : kToolMode; }

// dormit gives Claude the install group, so it is the one tool in that group.
Owner tool_owner(std::string_view tool, std::uint32_t gid) {
    // Owner and mode belong together: with setgid, the owning group is the one a started process
    // gets, so it must be the install's gid.
    return is_dormit(tool) ? Owner::root_group(gid) : Owner::root_wheel();
}

// Writes a mode for failure texts in chmod's notation: 02755 gives "2755", and 0 gives "0".
std::string octal(std::uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", mode);
    return buf;
}

}  // namespace

// Puts each tool in two places: the libexec folder, where it runs, and a root-only copy that
// ensure_helpers restores from. The digests returned go into the receipt.
Result<ToolDigests, Fail> install_helpers(Sys& sys, const Layout& layout, const Payload& payload, std::uint32_t gid) {
    // Every tool is checked before anything is written.
    std::vector<fs::path> sources;
    for (const char* tool : kTools) {
        VORLO_TRY(fs::path source, payload.verified(tool));
        sources.push_back(std::move(source));
    }
    VORLO_TRY_VOID(sys.ensure_dir(Layout::libexec_base(), 0755, Owner::root_wheel()));
    VORLO_TRY_VOID(sys.ensure_dir(layout.libexec_dir(), 0755, Owner::root_wheel()));
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    VORLO_TRY_VOID(sys.ensure_dir(layout.helper_copies(), 0700, Owner::root_wheel()));

    ToolDigests digests;
    // sources was filled in kTools order, so index i names the same tool in both.
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string tool = kTools[i];
        auto installed = sys.install_file(sources[i], layout.libexec_dir() / tool, tool_mode(tool), tool_owner(tool, gid));
        if (!installed) return unexpected(Fail("HELPER_INSTALL_FAILED", installed.error().text));
        auto kept = sys.install_file(sources[i], layout.helper_copies() / tool, kCopyMode, Owner::root_wheel());
        if (!kept) return unexpected(Fail("HELPER_INSTALL_FAILED", kept.error().text));
        // verified() has already found every tool in the manifest, so at() finds its entry here.
        digests.emplace(tool, payload.files().at(tool));
    }
    sys.clear_quarantine(layout.dormit());
    // Reads the installed files back from disk and holds them against the same digests that are
    // handed on.
    VORLO_TRY_VOID(sys.verify_changes([&] { return helpers_ok(sys, layout, gid, digests); }));
    sys.step("wrap tools installed in " + path_text(layout.libexec_dir()) + " (dormit root:" + std::to_string(gid) +
             " 2755, sarkel / quillet root:wheel 0755)");
    return digests;
}

// Stops at the first fault found, taking each tool in the order presence, hash, mode, owner. A
// tool that the digests do not name skips the hash comparison.
Result<void, Fail> helpers_ok(const Sys& sys, const Layout& layout, std::uint32_t gid, const ToolDigests& digests) {
    for (const char* tool : kTools) {
        const fs::path path = layout.libexec_dir() / tool;
        auto bytes = sys.read(path);
        if (!bytes) return unexpected(fail_path("HELPER_MISSING", path));
        if (auto want = digests.find(tool); want != digests.end() && sys::sha256_hex(*bytes) != want->second)
            return unexpected(fail_path("HELPER_HASH_MISMATCH", path));
        // A mode that cannot be read counts as 0, which matches neither 02755 nor 0755, so it ends
        // as HELPER_MODE_WRONG.
        const std::uint32_t mode = sys.mode(path).value_or(0);
        if (mode != tool_mode(tool)) return unexpected(Fail("HELPER_MODE_WRONG", path_text(path) + " " + octal(mode)));
        // The group of sarkel and quillet grants nothing, so only dormit's counts.
        const auto group = is_dormit(tool) ? std::optional<std::uint32_t>(gid) : std::nullopt;
        if (!sys.owned_by_root(path, group)) return unexpected(fail_path("HELPER_OWNER_WRONG", path));
    }
    return {};
}

// Answers false when the tools were already in order and nothing was written, true when they were
// rewritten from the kept copies.
Result<bool, Fail> ensure_helpers(Sys& sys, const Layout& layout, std::uint32_t gid, const ToolDigests& digests) {
    // Which check failed does not matter here: any failure leads to the same rewrite.
    if (helpers_ok(sys, layout, gid, digests)) return false;
    VORLO_TRY_VOID(sys.ensure_dir(layout.libexec_dir(), 0755, Owner::root_wheel()));
    // All three are rewritten: a fault in one may mean the folder was tampered with.
    for (const char* tool : kTools) {
        const fs::path copy = layout.helper_copies() / tool;
        auto bytes = sys.read(copy);
        if (!bytes) return unexpected(fail_path("HELPER_COPY_MISSING", copy));
        // The copy is hashed before it is written out, and the bytes written are the ones hashed.
        // A failure at a later tool leaves the earlier ones already rewritten.
        if (auto want = digests.find(tool); want != digests.end() && sys::sha256_hex(*bytes) != want->second)
            return unexpected(fail_path("HELPER_COPY_HASH_MISMATCH", copy));
        VORLO_TRY_VOID(sys.write_atomic(layout.libexec_dir() / tool, *bytes, tool_mode(tool), tool_owner(tool, gid)));
    }
    sys.step("wrap tools restored in " + path_text(layout.libexec_dir()));
    return true;
}

Result<void, Fail> remove_helpers(Sys& sys, const Layout& layout) {
    VORLO_TRY_VOID(sys.remove_tree(layout.libexec_dir()));
    // The base folder also takes the daemon and engine programs, so it goes only once nothing is
    // left in it.
    sys.remove_dir_if_empty(Layout::libexec_base());
    return {};
}

}  // namespace vorlo::helpers
