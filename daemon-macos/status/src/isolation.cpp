#include <string>

#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/install/launchd.hpp"
#include "daemon-macos/pfrules/rule_lines.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/status/report.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::status {

IsolationState isolation_state(Sys& sys, const Layout& layout, const Receipt& receipt) {
    const FenceState fence = fence::read_fence(sys, layout);
    if (!fence.enabled) return {"DISABLED", {}};
    auto file = sys.read_string(Layout::pf_anchor_file());
    if (!file) return {"NOT_INSTALLED", {}};

    IsolationState out;
    const std::string expected = pf::render_anchor(fence::read_policy(sys, layout, receipt, fence));
    // Port lists are masked: the user's allowed ports may change them at any time.
    if (sys::sha256_hex(pf::masked_rule_lines(*file)) != sys::sha256_hex(pf::masked_rule_lines(expected)))
        out.issues.push_back("ANCHOR_FILE_CHANGED");

    auto conf = sys.read_string(pf::kPfConf);
    const bool block = conf && pf::pf_conf_has_block(*conf, pf::kAnchor);
    if (!block) out.issues.push_back("PF_CONF_BLOCK_MISSING");

    out.state = "RULES_NOT_ACTIVE";
    auto live = pf::live_rules(sys);
    if (!live || live->empty()) return out;
    // In this order: each check past the first asks pf again. The file
    // matches the stage (checked above, port lists aside), so the loaded
    // rules must be what pf's printer makes of it, port lists aside too.
    if (pf::live_matches_file(sys, true) && pf::pf_enabled(sys) &&
        pf::anchor_referenced(sys) && block && out.issues.empty())
        out.state = "ACTIVE";
    return out;
}

std::string app_protection_state(Sys& sys, const Layout& layout, std::uint32_t gid) {
    if (!sys.exists(Layout::daemon_plist())) return "NOT_INSTALLED";
    if (!launchd::daemon_loaded(sys)) return "NOT_RUNNING";
    for (const auto& path : marking::targets(sys, layout)) {
        const auto group = sys.file_group(path);
        const auto mode = sys.mode(path);
        const bool marked = group && *group == gid && mode && (*mode & 02000u) != 0;
        // An unsigned file is not Claude's, whatever its name: it is never marked.
        if (!marked && desktop::anthropic_signed(sys, path)) return "PENDING_MARK";
    }
    return "ACTIVE";
}

}  // namespace vorlo::status
