#pragma once
// pf for the daemon: the anchor file, loading and flushing the anchor, what
// pf holds, and the marked block in "/etc/pf.conf" that loads the anchor at
// boot. Every file and command goes through Sys.
//
// fence::apply_policy brings the fence up with write_anchor, add_pf_conf_block
// and load_anchor, and fence::reset_policy takes it down with flush_anchor
// and release_reference; check it with live_matches_file, then pf_enabled,
// then anchor_referenced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

class Layout;

namespace pf {

inline constexpr std::string_view kPfConf = "/etc/pf.conf";
// The system's pf.conf as we first found it, in the install's state folder.
inline constexpr std::string_view kFirstSeenFile = "pf.conf.first-seen.txt";
// The tokens of the pf enable references we hold, one a line, in the
// install's state folder (0600, root:wheel).
inline constexpr std::string_view kTokenFile = "pf-token";

// Renders the policy's anchor and writes "/etc/pf.anchors/com.brenmoor"
// (0644, root:wheel) after pf's parse check; the text written.
// "PF_ANCHOR_SYNTAX_INVALID" ("{file}: {pfctl's message}"),
// "PF_ANCHOR_WRITE_FAILED" (the write failure's text), or the failure of
// making "/etc/pf.anchors".
Result<std::string, Fail> write_anchor(Sys& sys, const FencePolicy& policy);

// Loads the anchor file into the anchor and takes a fresh pf enable
// reference, so that pf stays on for the fence whoever else enables and
// disables it (a VPN's own `pfctl -X` included); the references held before
// are given back once the new token is recorded. "PF_RULES_NOT_ACTIVE", or
// the failure of writing the token file. It does not check what got loaded.
Result<void, Fail> load_anchor(Sys& sys, const Layout& layout);

// Gives back every reference the token file names, then removes the file;
// pf turns off unless another program holds a reference. pf refusing a
// token is no failure: it refuses only one it no longer holds (pf was
// turned off, or restarted, since). A token whose pfctl could not be run is
// still held: every token is tried, those stay on record and the answer is
// "PF_REFERENCE_NOT_RELEASED" ("pfctl -X {tokens}", comma-separated). Also
// the failure of writing or removing the file.
Result<void, Fail> release_reference(Sys& sys, const Layout& layout);

// Removes every rule from an anchor; a failure is ignored.
void flush_anchor(Sys& sys, std::string_view anchor);

// The rules loaded in "com.brenmoor"; nothing when pf cannot tell.
std::optional<std::string> live_rules(Sys& sys);
bool pf_enabled(Sys& sys);
// Whether pf's main ruleset references "com.brenmoor".
bool anchor_referenced(Sys& sys);

// Whether the rules loaded in the anchor are, line for line, what pf's own
// printer makes of the anchor file (`pfctl -nvf`): pf lists rules expanded
// and in its own spelling, never as the file's lines. False when either
// cannot be read or nothing is loaded. With `mask_port_lists` the blocked
// port lists are left out of the comparison (masked_listed_rules), as the
// status report leaves them out of its file check.
bool live_matches_file(Sys& sys, bool mask_port_lists = false);

// Makes sure "/etc/pf.conf" holds the block for "com.brenmoor" and has pf
// reload it. A present "# BEGIN com.brenmoor" line counts as the block. A
// pf.conf that exists but cannot be read is left alone
// ("PF_CONF_WRITE_FAILED" with the read error's text); a missing one counts
// as empty. Also "PF_CONF_SYNTAX_INVALID", "PF_CONF_RELOAD_FAILED" (text
// "/etc/pf.conf") and the failure of writing the first copy.
Result<void, Fail> add_pf_conf_block(Sys& sys, const Layout& layout);

// Removes an anchor's block from "/etc/pf.conf" and has pf reload it (its
// refusal is ignored); nothing to do when the file cannot be read or holds
// no block. Fails only when the file cannot be written.
Result<void, Fail> remove_pf_conf_block(Sys& sys, const Layout& layout, std::string_view anchor);

// Whether a line equals "# BEGIN {anchor}" exactly.
bool pf_conf_has_block(std::string_view text, std::string_view anchor);

// The text without the anchor's block, byte for byte what it was before
// add_pf_conf_block appended it: the block's lines and the one newline put
// before them go, every other byte stays (CRLF line ends, a last line
// without its newline). A BEGIN line without its END drops only itself: what
// follows is kept.
std::string pf_conf_without_block(std::string_view text, std::string_view anchor);

}  // namespace pf
}  // namespace vorlo
