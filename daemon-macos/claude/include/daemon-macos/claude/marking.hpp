#pragma once
// Marking the Claude executables: each signed one gets the install group and
// the setgid bit, so the processes it starts are fenced by group; the group
// it had before goes into the ledger "marked.tsv", which unmarking gives
// back. Paths are real system paths; Sys maps them in fixture mode.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

class Layout;

// What one marking pass did, each list in target order. A target already
// marked is in none of them.
struct MarkReport {
    std::vector<std::filesystem::path> marked;    // marked by this pass
    std::vector<std::filesystem::path> unsigned_;  // without Anthropic's signature; left alone
    std::vector<std::filesystem::path> failed;    // refused by Sys::mark_file; left as they were
    bool operator==(const MarkReport&) const = default;
};

// One ledger row: a marked path and its group before its first marking.
struct LedgerRow {
    std::filesystem::path path;
    std::uint32_t gid = 0;
    bool operator==(const LedgerRow&) const = default;
};

namespace marking {

inline constexpr const char* kLedgerName = "marked.tsv";

// The Claude executables present for the protected user: the desktop app in
// both places, every regular file of the versions folder, the editors'
// extension binaries and the desktop app's own copies of the command-line
// tool; links never count. Sorted component by component, without repeats.
std::vector<std::filesystem::path> targets(const Sys& sys, const Layout& layout);

// Whether a path names a Claude executable of the user or of the system. A
// pure text test; extension binaries are recognised under any home.
bool is_claude_exe(const Layout& layout, std::string_view path);

// Marks every signed target that is not marked yet. Fails only when the
// ledger cannot be written (what was marked stays marked).
Result<MarkReport, Fail> mark_all(Sys& sys, const Layout& layout, std::uint32_t gid);

// The ledger rows; an absent or unreadable ledger is empty, malformed lines
// are skipped.
std::vector<LedgerRow> read_ledger(const Sys& sys, const Layout& layout);
// The ledger's text: "{path}\t{gid}\n" per row.
std::string ledger_text(const std::vector<LedgerRow>& rows);
std::vector<LedgerRow> parse_ledger(std::string_view text);

// Gives every target still in `gid` its recorded group back (else the user's
// primary group) without the setgid bit, then removes the ledger. The count
// of files given back; stops at the first failed change.
Result<std::uint64_t, Fail> unmark_all(Sys& sys, const Layout& layout, std::uint32_t gid);

// Whether a link target lies in the versions folder, compared component by
// component: below `versions`, its fixture-mapped form, or
// "../share/claude/versions".
bool official_link_target_ok(const std::filesystem::path& target, const std::filesystem::path& versions,
                             const std::filesystem::path& mapped_versions);

// Mode 0755 for "~/.local/bin/claude" when it is a link into the versions
// folder that others cannot read; true when repaired.
bool repair_official_symlink(Sys& sys, const Layout& layout);

}  // namespace marking
}  // namespace vorlo
