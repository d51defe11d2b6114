#pragma once
// pf for the daemon: the anchor file, loading and flushing the anchor, what
// pf holds, and the marked block in "/etc/pf.conf" that loads the anchor at
// boot. Every file and command goes through Sys.
//
// Bring the fence up with write_anchor_with, add_pf_conf_block, apply_anchor;
// check it with live_rules and live_matches_with, then pf_enabled, then
// anchor_referenced.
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

// Renders the anchor for the stage (with the user's allowed ports) and
// writes "/etc/pf.anchors/com.brenmoor" (0644, root:wheel) after pf's parse
// check; the text written. "PF_ANCHOR_SYNTAX_INVALID" ("{file}: {pfctl's
// message}"), "PF_ANCHOR_WRITE_FAILED" (the write failure's text), or the
// failure of making "/etc/pf.anchors".
Result<std::string, Fail> write_anchor_with(Sys& sys, const Layout& layout, std::uint32_t gid, std::uint16_t port,
                                            const AnchorStage& stage);

// Loads the anchor file into the anchor and enables pf when it is off;
// "PF_RULES_NOT_ACTIVE". It does not check what got loaded.
Result<void, Fail> apply_anchor(Sys& sys);

// Removes every rule from an anchor; a failure is ignored.
void flush_anchor(Sys& sys, std::string_view anchor);

// The rules loaded in "com.brenmoor"; nothing when pf cannot tell.
std::optional<std::string> live_rules(Sys& sys);
bool pf_enabled(Sys& sys);
// Whether pf's main ruleset references "com.brenmoor".
bool anchor_referenced(Sys& sys);

// Whether rules as pf lists them look like our anchor in the stage: at least
// 8 lines naming the group (6 in the deny stage), the engine port named when
// it is to be passed, a "block" line, and "853" and "inet6" somewhere.
// Accepts pf's "group = 701" / "port = 47738" spelling and ours.
bool live_matches_with(std::string_view live, std::uint32_t gid, std::uint16_t port, bool engine_pass);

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

// The text without the anchor's block (and without the empty line that
// add_pf_conf_block put before it), each line ended by "\n". A BEGIN line
// without its END drops only itself: what follows is kept.
std::string pf_conf_without_block(std::string_view text, std::string_view anchor);

}  // namespace pf
}  // namespace vorlo
