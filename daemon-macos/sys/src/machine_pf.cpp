// pf on the machine, through pfctl: its refusals and its tokens on the error
// stream, its listings on output.
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "machine_side.hpp"
#include "sys_inside.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

// The number of pfctl's "Token : N" line, wherever pfctl wrote it.
std::optional<std::string> token_in(std::string_view out) {
    constexpr std::string_view kLead = "Token : ";
    for (std::string_view line : text::lines(out)) {
        if (line.substr(0, kLead.size()) != kLead) continue;
        std::string_view number = text::trim_unicode(line.substr(kLead.size()));
        if (!number.empty() && text::all_ascii_digits(number)) return std::string(number);
    }
    return std::nullopt;
}

std::string pfctl_of(const Sys& s) { return SysInside::pfctl(s).string(); }

}  // namespace

Result<void, Fail> MachineSide::pf_load_anchor(Sys& s, std::string_view anchor, const path& file) {
    const std::string a(anchor);
    if (!s.run({pfctl_of(s), "-a", a, "-f", file.string()}).ok)
        return unexpected(Fail("PF_RULES_NOT_ACTIVE", "pfctl -a " + a + " -f failed"));
    return {};
}

void MachineSide::pf_flush_anchor(Sys& s, std::string_view anchor) {
    (void)s.run({pfctl_of(s), "-a", std::string(anchor), "-F", "all"});
}

std::optional<std::string> MachineSide::pf_anchor_rules(Sys& s, std::string_view anchor) {
    RunOutcome out = s.run({pfctl_of(s), "-a", std::string(anchor), "-sr"});
    if (!out.ok) return std::nullopt;
    return std::move(out.stdout_text);
}

std::optional<std::string> MachineSide::pf_print_file(Sys& s, std::string_view anchor, const path& file) {
    // Read-only: -n loads nothing, so a plan asks pf too.
    return s.query({pfctl_of(s), "-a", std::string(anchor), "-nvf", file.string()});
}

bool MachineSide::pf_is_enabled(Sys& s) {
    // pfctl may complain on its error stream and still report the status.
    return s.run({pfctl_of(s), "-s", "info"}).stdout_text.find("Status: Enabled") != std::string::npos;
}

Result<std::optional<std::string>, Fail> MachineSide::pf_take_reference(Sys& s) {
    const Fail refused("PF_RULES_NOT_ACTIVE", "pfctl -E failed");
    // pfctl reports the token beside its other chatter on the error stream.
    auto r = spawn({pfctl_of(s), "-E"}, std::nullopt, true);
    if (!r.started || !r.exited_zero) return unexpected(refused);
    auto token = token_in(text::utf8_lossy(r.err));
    if (!token) token = token_in(text::utf8_lossy(r.out));
    if (!token) return unexpected(refused);
    return std::optional<std::string>(std::move(token));
}

PfRelease MachineSide::pf_release_reference(Sys& s, std::string_view token) {
    const auto r = spawn({pfctl_of(s), "-X", std::string(token)}, std::nullopt);
    if (!r.started) return {PfRelease::Kind::NotRun};
    return {r.exited_zero ? PfRelease::Kind::Released : PfRelease::Kind::Refused};
}

bool MachineSide::pf_main_references(Sys& s, std::string_view anchor) {
    const std::string want = "anchor \"" + std::string(anchor) + "\"";
    return s.run({pfctl_of(s), "-sr"}).stdout_text.find(want) != std::string::npos;
}

Result<void, Fail> MachineSide::pf_conf_vet(Sys& s, const path& conf, std::string_view current, std::string_view next,
                                            const path& first_copy) {
    if (!s.run_input({pfctl_of(s), "-nf", "-"}, next).ok) return unexpected(fail_path("PF_CONF_SYNTAX_INVALID", conf));
    // The system's own configuration as it was before we first touched it.
    if (!s.exists(first_copy)) VORLO_TRY_VOID(s.write_atomic(first_copy, current, 0600, Owner::root_wheel()));
    return {};
}

bool MachineSide::pf_conf_reload(Sys& s, const path& conf) { return s.run({pfctl_of(s), "-f", conf.string()}).ok; }

PfCheck MachineSide::pf_syntax_check(Sys& s, std::string_view rules) {
    // pfctl writes why it refused to its error stream.
    auto r = spawn({pfctl_of(s), "-nf", "-"}, rules, true);
    if (r.started && r.exited_zero) return PfCheck::accepted();
    std::string why = r.started ? sys_detail::first_line(text::utf8_lossy(r.err)) : std::string();
    if (why.empty()) return PfCheck::rejected("pfctl -nf refused the rules");
    return PfCheck::rejected(why);
}

}  // namespace vorlo
