// The anchor file, loading and flushing the anchor, and what pf holds.
#include <string>

#include "base/text.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/sys/layout.hpp"

namespace vorlo::pf {

namespace {

std::string stage_text(const AnchorStage& stage) {
    if (stage.temp_allow_until) return "temporary allow window until " + std::to_string(*stage.temp_allow_until);
    return stage.engine_pass ? "engine port passed" : "deny stage, engine port not passed";
}

// Whether `needle` followed by the number occurs in `hay` as a whole number,
// so that group 401 is not found in "group 4012".
bool names_number(std::string_view hay, std::string_view needle, const std::string& number) {
    const std::string want = std::string(needle) + number;
    for (size_t at = hay.find(want); at != std::string_view::npos; at = hay.find(want, at + 1)) {
        const size_t end = at + want.size();
        if (end == hay.size() || hay[end] < '0' || hay[end] > '9') return true;
    }
    return false;
}

}  // namespace

Result<std::string, Fail> write_anchor_with(Sys& sys, const Layout& layout, std::uint32_t gid, std::uint16_t port,
                                            const AnchorStage& stage) {
    const std::string text = anchor_text_with(gid, port, read_whitelist(sys, layout), stage);
    const auto file = Layout::pf_anchor_file();
    VORLO_TRY_VOID(sys.ensure_shared_dir(file.parent_path()));
    PfCheck check = sys.pf_syntax_check(text);
    // A check pf did not make (no pfctl, no permission, a plan) is no objection.
    if (check.kind == PfCheck::Kind::Rejected)
        return unexpected(Fail("PF_ANCHOR_SYNTAX_INVALID", path_text(file) + ": " + check.text));
    auto w = sys.write_atomic(file, text, 0644, Owner::root_wheel());
    if (!w) return unexpected(Fail("PF_ANCHOR_WRITE_FAILED", w.error().text));
    sys.step("PF anchor " + std::string(kAnchor) + ": group " + std::to_string(gid) + ", engine port " +
             std::to_string(port) + " (inet + inet6), " + stage_text(stage));
    return text;
}

Result<void, Fail> apply_anchor(Sys& sys) { return sys.pf_load_anchor(kAnchor, Layout::pf_anchor_file()); }

void flush_anchor(Sys& sys, std::string_view anchor) { sys.pf_flush_anchor(anchor); }

std::optional<std::string> live_rules(Sys& sys) { return sys.pf_anchor_rules(kAnchor); }

bool pf_enabled(Sys& sys) { return sys.pf_is_enabled(); }

bool anchor_referenced(Sys& sys) { return sys.pf_main_references(kAnchor); }

bool live_matches_with(std::string_view live, std::uint32_t gid, std::uint16_t port, bool engine_pass) {
    const std::string g = std::to_string(gid);
    const std::string p = std::to_string(port);
    size_t group_lines = 0;
    bool block_line = false;
    for (std::string_view line : text::lines(live)) {
        if (names_number(line, "group = ", g) || names_number(line, "group ", g)) ++group_lines;
        if (line.substr(0, 5) == "block") block_line = true;
    }
    if (engine_pass) {
        if (!names_number(live, "port = ", p) && !names_number(live, "port ", p)) return false;
        if (group_lines < 8) return false;
    } else if (group_lines < 6) {
        return false;
    }
    return block_line && live.find("853") != std::string_view::npos && live.find("inet6") != std::string_view::npos;
}

}  // namespace vorlo::pf
