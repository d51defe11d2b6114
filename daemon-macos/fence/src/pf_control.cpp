// The anchor file, loading and flushing the anchor, and what pf holds.
#include <string>
#include <vector>

#include "base/text.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/pfrules/rule_lines.hpp"
#include "daemon-macos/sys/layout.hpp"

namespace vorlo::pf {

namespace fs = std::filesystem;

namespace {

std::string stage_text(const FencePolicy& policy) {
    if (policy.window) return "temporary allow window until " + std::to_string(policy.window->until);
    return policy.stage == FencePolicy::Stage::Pass ? "engine port passed" : "deny stage, engine port not passed";
}

}  // namespace

Result<std::string, Fail> write_anchor(Sys& sys, const FencePolicy& policy) {
    const std::string text = render_anchor(policy);
    const auto file = Layout::pf_anchor_file();
    VORLO_TRY_VOID(sys.ensure_shared_dir(file.parent_path()));
    PfCheck check = sys.pf_syntax_check(text);
    // A check pf did not make (no pfctl, no permission, a plan) is no objection.
    if (check.kind == PfCheck::Kind::Rejected)
        return unexpected(Fail("PF_ANCHOR_SYNTAX_INVALID", path_text(file) + ": " + check.text));
    auto w = sys.write_atomic(file, text, 0644, Owner::root_wheel());
    if (!w) return unexpected(Fail("PF_ANCHOR_WRITE_FAILED", w.error().text));
    sys.step("PF anchor " + std::string(kAnchor) + ": group " + std::to_string(policy.gid) + ", engine port " +
             std::to_string(policy.engine_port) + " (inet + inet6), " + stage_text(policy));
    return text;
}

namespace {

fs::path token_file(const Layout& layout) { return layout.state_dir() / std::string(kTokenFile); }

std::vector<std::string> held_tokens(const Sys& sys, const Layout& layout) {
    std::vector<std::string> out;
    if (auto text = sys.read_string(token_file(layout)))
        for (std::string_view line : text::lines(*text))
            if (!text::trim_unicode(line).empty()) out.emplace_back(text::trim_unicode(line));
    return out;
}

Result<void, Fail> record_tokens(Sys& sys, const Layout& layout, const std::vector<std::string>& tokens) {
    std::string text;
    for (const auto& t : tokens) text += t + "\n";
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    return sys.write_atomic(token_file(layout), text, 0600, Owner::root_wheel());
}

}  // namespace

Result<void, Fail> load_anchor(Sys& sys, const Layout& layout) {
    VORLO_TRY_VOID(sys.pf_load_anchor(kAnchor, Layout::pf_anchor_file()));
    // The new token is on record before the old ones go: a kill in between
    // leaves tokens on record that the next release gives back.
    std::vector<std::string> held = held_tokens(sys, layout);
    VORLO_TRY(const std::optional<std::string> token, sys.pf_take_reference());
    if (!token) return {};  // a plan: nothing was taken
    std::vector<std::string> both{*token};
    both.insert(both.end(), held.begin(), held.end());
    VORLO_TRY_VOID(record_tokens(sys, layout, both));
    for (const auto& old : held)
        if (old != *token) (void)sys.pf_release_reference(old);
    if (held.empty()) return {};
    return record_tokens(sys, layout, {*token});
}

Result<void, Fail> release_reference(Sys& sys, const Layout& layout) {
    // pf refuses only a token it no longer holds; a pfctl that never ran
    // gave nothing back, so that token stays on record for the next try.
    std::vector<std::string> kept;
    for (const auto& token : held_tokens(sys, layout))
        if (sys.pf_release_reference(token).kind == PfRelease::Kind::NotRun) kept.push_back(token);
    if (kept.empty()) return sys.remove_file(token_file(layout));
    VORLO_TRY_VOID(record_tokens(sys, layout, kept));
    std::string listed;
    for (const auto& t : kept) listed += (listed.empty() ? "" : ",") + t;
    return unexpected(Fail("PF_REFERENCE_NOT_RELEASED", "pfctl -X " + listed));
}

void flush_anchor(Sys& sys, std::string_view anchor) { sys.pf_flush_anchor(anchor); }

std::optional<std::string> live_rules(Sys& sys) { return sys.pf_anchor_rules(kAnchor); }

bool pf_enabled(Sys& sys) { return sys.pf_is_enabled(); }

bool anchor_referenced(Sys& sys) { return sys.pf_main_references(kAnchor); }

bool live_matches_file(Sys& sys, bool mask_port_lists) {
    const auto live = live_rules(sys);
    if (!live || live->empty()) return false;
    const auto printed = sys.pf_print_file(kAnchor, Layout::pf_anchor_file());
    if (!printed) return false;
    if (mask_port_lists) return masked_listed_rules(*printed) == masked_listed_rules(*live);
    return *printed == *live;
}

}  // namespace vorlo::pf
