// pf as the fixture side stands in for it: the rules it counts as loaded and
// lists are held in the store in pfctl's printed form, its enable references
// one token a line, its refusals as fault switches; the parse check of a
// rules text runs the machine's own pfctl on a copy in the store.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "daemon-macos/pfrules/pf_print.hpp"
#include "fixture_side.hpp"
#include "sys_inside.hpp"
#include "sys_io.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

// The machine's own pfctl, which the parse check runs.
constexpr const char* kMachinePfctl = "/sbin/pfctl";
constexpr const char* kServices = "/etc/services";

std::vector<std::string> token_lines(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    for (std::string_view line : text::lines(*text))
        if (!line.empty()) out.emplace_back(line);
    return out;
}

std::string token_text(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// What pfctl prints rules with: the services file of the root when it has
// one, else the machine's.
std::optional<std::string> printed_as_pfctl(const Sys& sys, std::string_view rules) {
    auto services = sys.read_string(kServices);
    if (!services) services = sys_detail::read_whole(kServices);
    return pf::print_rules(rules, pf::parse_services(services ? *services : std::string()));
}

}  // namespace

Result<void, Fail> FixtureSide::pf_load_anchor(Sys& s, std::string_view anchor, const path& file) {
    if (store_.has(fixture_key::kPfApplyFail)) return unexpected(Fail("PF_RULES_NOT_ACTIVE", "fixture pf-apply-fail"));
    auto text = s.read_string(file);
    if (!text) return unexpected(Fail("PF_RULES_NOT_ACTIVE", text.error().text));
    auto printed = printed_as_pfctl(s, *text);
    if (!printed) return unexpected(Fail("PF_RULES_NOT_ACTIVE", "pfctl -a " + std::string(anchor) + " -f failed"));
    store_.set(fixture_key::pf_loaded(anchor), *printed);
    return {};
}

void FixtureSide::pf_flush_anchor(Sys& s, std::string_view anchor) {
    store_.clear(fixture_key::pf_loaded(anchor));
    // Logged like the machine's flush.
    (void)s.run({SysInside::pfctl(s).string(), "-a", std::string(anchor), "-F", "all"});
}

std::optional<std::string> FixtureSide::pf_anchor_rules(Sys&, std::string_view anchor) {
    return store_.get(fixture_key::pf_loaded(anchor));
}

std::optional<std::string> FixtureSide::pf_print_file(Sys& s, std::string_view, const path& file) {
    auto text = s.read_string(file);
    if (!text) return std::nullopt;
    return printed_as_pfctl(s, *text);
}

bool FixtureSide::pf_is_enabled(Sys&) { return store_.has(fixture_key::kPfEnabled); }

Result<std::optional<std::string>, Fail> FixtureSide::pf_take_reference(Sys&) {
    if (store_.has(fixture_key::kPfApplyFail)) return unexpected(Fail("PF_RULES_NOT_ACTIVE", "pfctl -E failed"));
    std::uint64_t n = 1000;
    if (auto last = sys_detail::parse_u32(store_.get(fixture_key::kPfLastToken).value_or(""))) n = *last + 1ull;
    const std::string token = std::to_string(n);
    auto held = token_lines(store_.get(fixture_key::kPfReferences));
    held.push_back(token);
    store_.set(fixture_key::kPfLastToken, token);
    store_.set(fixture_key::kPfReferences, token_text(held));
    store_.set(fixture_key::kPfEnabled, "");
    return std::optional<std::string>(token);
}

PfRelease FixtureSide::pf_release_reference(Sys&, std::string_view token) {
    auto held = token_lines(store_.get(fixture_key::kPfReferences));
    auto it = std::find(held.begin(), held.end(), token);
    if (it == held.end()) return {PfRelease::Kind::Refused};
    held.erase(it);
    store_.set(fixture_key::kPfReferences, token_text(held));
    if (held.empty()) store_.clear(fixture_key::kPfEnabled);
    return {PfRelease::Kind::Released};
}

std::optional<std::string> FixtureSide::pf_check_log() const { return store_.get(fixture_key::kPfctlCheckLog); }

bool FixtureSide::pf_main_references(Sys&, std::string_view) {
    return !store_.has(fixture_key::kPfMainMissingAnchor);
}

Result<void, Fail> FixtureSide::pf_conf_vet(Sys&, const path& conf, std::string_view, std::string_view, const path&) {
    return pf_conf_vet_in_plan(conf);
}

Result<void, Fail> FixtureSide::pf_conf_vet_in_plan(const path& conf) const {
    if (store_.has(fixture_key::kPfConfSyntaxFail)) return unexpected(fail_path("PF_CONF_SYNTAX_INVALID", conf));
    return {};
}

PfCheck FixtureSide::pf_syntax_check(Sys&, std::string_view rules) {
    auto result = [&]() -> PfCheck {
        struct stat st {};
        if (::stat(kMachinePfctl, &st) != 0) return PfCheck::skipped("no /sbin/pfctl");
        std::error_code ec;
        fs::create_directories(store_.root() / kFixtureStoreDir, ec);
        if (ec) return PfCheck::skipped("fixture write failed: " + os_error_text(ec.value()));
        const fs::path conf = store_.path(fixture_key::kPfctlCheckConf);
        if (auto w = sys_detail::write_whole(conf, rules); !w)
            return PfCheck::skipped("fixture write failed: " + os_error_text(w.error().err));
        auto r = sys_detail::spawn_tool({kMachinePfctl, "-n", "-f", conf.string()}, std::nullopt, true);
        if (!r.started) return PfCheck::skipped("pfctl not runnable: " + os_error_text(r.start_error));
        if (r.exited_zero) return PfCheck::accepted();
        std::string line = sys_detail::first_line(text::utf8_lossy(r.err));
        if (line.find("Permission denied") != std::string::npos ||
            line.find("Operation not permitted") != std::string::npos)
            return PfCheck::skipped("no permission: " + line);
        return PfCheck::rejected(line);
    }();
    std::string log = result.kind == PfCheck::Kind::Accepted   ? std::string("OK")
                      : result.kind == PfCheck::Kind::Rejected ? "FAIL " + result.text
                                                               : "SKIPPED " + result.text;
    (void)store_.append(fixture_key::kPfctlCheckLog, log);
    return result;
}

}  // namespace vorlo
