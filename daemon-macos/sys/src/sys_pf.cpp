// pf through Sys: pfctl on the machine, its command lines as steps in a plan,
// and in fixture mode the store's answers, which stand for what pf would hold;
// the parse check of a rules text.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "daemon-macos/pfrules/pf_print.hpp"
#include "base/lossy_utf8.hpp"
#include "base/text.hpp"
#include "sys_inside.hpp"
#include "sys_io.hpp"
#include "sys_spawn.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

// The machine's own pfctl, which fixture mode's parse check runs.
constexpr const char* kPfctl = "/sbin/pfctl";
constexpr const char* kServices = "/etc/services";

// Turns a store value holding one entry per line into a list. A missing value gives an empty list,
// and blank lines are dropped so they never count as entries.
std::vector<std::string> lines_of(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    for (std::string_view line : text::lines(*text))
        if (!line.empty()) out.emplace_back(line);
    return out;
}

// The inverse of lines_of: {"1000", "1001"} becomes "1000\n1001\n", and an empty list becomes an
// empty text, which lines_of reads back as no entries.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The number of pfctl's "Token : N" line, wherever pfctl wrote it.
std::optional<std::string> token_in(std::string_view out) {
    constexpr std::string_view kLead = "Token : ";
    for (std::string_view line : text::lines(out)) {
        // The lead must open the line. "Token : 123 " gives "123", while "Token : 12a" is passed
        // over and the search goes on.
        if (line.substr(0, kLead.size()) != kLead) continue;
        std::string_view number = text::trim_unicode(line.substr(kLead.size()));
        if (!number.empty() && text::all_ascii_digits(number)) return std::string(number);
    }
    return std::nullopt;
}

// What pfctl prints rules with: the services file of the root when it has
// one, else the machine's.
std::optional<std::string> fixture_pf_print(const Sys& sys, std::string_view rules) {
    auto services = sys.read_string(kServices);
    // When neither file can be read, the rules are still printed, with an empty services table.
    if (!services) services = sys_detail::read_whole(kServices);
    return pf::print_rules(rules, pf::parse_services(services ? *services : std::string()));
}

}  // namespace

// In fixture mode the store keeps the rules as pfctl would print them, not the file's own text.
// pf_print_file goes through the same printer, so its answer can be compared with what
// pf_anchor_rules returns for the loaded anchor.
Result<void, Fail> Sys::pf_load_anchor(std::string_view anchor, const fs::path& file) {
    const std::string a(anchor);
    if (plan_) {
        step("run " + path_text(pfctl_) + " -a " + a + " -f " + path_text(file));
        return {};
    }
    const Fail refused("PF_RULES_NOT_ACTIVE", "pfctl -a " + a + " -f failed");
    if (store_) {
        if (store_->has(fixture_key::kPfApplyFail))
            return unexpected(Fail("PF_RULES_NOT_ACTIVE", "fixture pf-apply-fail"));
        auto text = read_string(file);
        if (!text) return unexpected(Fail("PF_RULES_NOT_ACTIVE", text.error().text));
        auto listed = fixture_pf_print(*this, *text);
        // Rules the printer cannot render count as refused by pfctl, and the anchor's earlier
        // entry in the store stays as it was.
        if (!listed) return unexpected(refused);
        store_->set(fixture_key::pf_loaded(anchor), *listed);
        return {};
    }
    if (!run({pfctl_.string(), "-a", a, "-f", file.string()}).ok) return unexpected(refused);
    return {};
}

void Sys::pf_flush_anchor(std::string_view anchor) {
    // With the key gone, pf_anchor_rules answers null for this anchor in fixture mode.
    if (store_) store_->clear(fixture_key::pf_loaded(anchor));
    // Run in every mode, so that a fixture run logs the flush too.
    (void)run({pfctl_.string(), "-a", std::string(anchor), "-F", "all"});
}

// Null means there is no listing (pfctl failed, or the store holds nothing for the anchor), which
// differs from an empty listing.
std::optional<std::string> Sys::pf_anchor_rules(std::string_view anchor) {
    if (store_) return store_->get(fixture_key::pf_loaded(anchor));
    RunOutcome out = run({pfctl_.string(), "-a", std::string(anchor), "-sr"});
    if (!out.ok) return std::nullopt;
    return std::move(out.stdout_text);
}

std::optional<std::string> Sys::pf_print_file(std::string_view anchor, const fs::path& file) {
    if (store_) {
        auto text = read_string(file);
        if (!text) return std::nullopt;
        return fixture_pf_print(*this, *text);
    }
    // Read-only: -n loads nothing, so a plan asks pf too.
    return query({pfctl_.string(), "-a", std::string(anchor), "-nvf", file.string()});
}

bool Sys::pf_is_enabled() {
    if (store_) return store_->has(fixture_key::kPfEnabled);
    // pfctl may complain on its error stream and still report the status.
    return run({pfctl_.string(), "-s", "info"}).stdout_text.find("Status: Enabled") != std::string::npos;
}

// Success has two forms: a token to hand to pf_release_reference later, or, in a plan, an empty
// optional because nothing was taken.
Result<std::optional<std::string>, Fail> Sys::pf_take_reference() {
    const Fail refused("PF_RULES_NOT_ACTIVE", "pfctl -E failed");
    if (plan_) {
        step("run " + path_text(pfctl_) + " -E");
        return std::optional<std::string>();
    }
    if (store_) {
        // Tested before any key is written, so a simulated failure leaves the token list and the
        // enabled mark alone.
        if (store_->has(fixture_key::kPfApplyFail)) return unexpected(refused);
        std::uint64_t n = 1000;
        // Tokens count up from the last one issued, not from those still held, so releasing 1001
        // does not make the next call issue it again. The 1ull widens the sum to 64 bits:
        // 4294967295 is followed by 4294967296 instead of wrapping to 0.
        if (auto last = sys_detail::parse_u32(store_->get(fixture_key::kPfLastToken).value_or(""))) n = *last + 1ull;
        const std::string token = std::to_string(n);
        auto held = lines_of(store_->get(fixture_key::kPfReferences));
        held.push_back(token);
        store_->set(fixture_key::kPfLastToken, token);
        store_->set(fixture_key::kPfReferences, joined_lines(held));
        // Only the key's presence matters, since pf_is_enabled asks with has.
        store_->set(fixture_key::kPfEnabled, "");
        return std::optional<std::string>(token);
    }
    // pfctl reports the token beside its other chatter on the error stream.
    auto r = sys_detail::spawn_noted(*this, {pfctl_.string(), "-E"}, std::nullopt, true);
    if (!r.started || !r.exited_zero) return unexpected(refused);
    auto token = token_in(text::utf8_lossy(r.err));
    if (!token) token = token_in(text::utf8_lossy(r.out));
    // A zero exit without a token is still a failure: the caller would have nothing to release the
    // reference with.
    if (!token) return unexpected(refused);
    return std::optional<std::string>(std::move(token));
}

PfRelease Sys::pf_release_reference(std::string_view token) {
    const std::vector<std::string> argv = {pfctl_.string(), "-X", std::string(token)};
    using K = PfRelease::Kind;
    if (plan_) return {run(argv).ok ? K::Released : K::Refused};
    if (store_) {
        auto held = lines_of(store_->get(fixture_key::kPfReferences));
        auto it = std::find(held.begin(), held.end(), token);
        // An unknown or already released token is refused and the store is not touched.
        if (it == held.end()) return {K::Refused};
        held.erase(it);
        store_->set(fixture_key::kPfReferences, joined_lines(held));
        // pf counts as enabled while any reference is held. With 1000 and 1001 held, releasing
        // 1000 keeps the mark and releasing 1001 then clears it.
        if (held.empty()) store_->clear(fixture_key::kPfEnabled);
        return {K::Released};
    }
    const auto r = sys_detail::spawn_noted(*this, argv, std::nullopt);
    // A pfctl that never started is kept apart from one that ran and refused, as only the second
    // is an answer about the token.
    if (!r.started) return {K::NotRun};
    return {r.exited_zero ? K::Released : K::Refused};
}

std::optional<std::string> Sys::pf_check_log() const {
    if (!store_) return std::nullopt;
    return store_->get(fixture_key::kPfctlCheckLog);
}

bool Sys::pf_main_references(std::string_view anchor) {
    if (store_) return !store_->has(fixture_key::kPfMainMissingAnchor);
    // The closing quote is part of the search, so looking for "x" does not match a line naming
    // "x/y".
    const std::string want = "anchor \"" + std::string(anchor) + "\"";
    return run({pfctl_.string(), "-sr"}).stdout_text.find(want) != std::string::npos;
}

Result<void, Fail> Sys::pf_conf_vet(const fs::path& conf, std::string_view current, std::string_view next,
                                    const fs::path& first_copy) {
    if (store_) {
        if (store_->has(fixture_key::kPfConfSyntaxFail)) return unexpected(fail_path("PF_CONF_SYNTAX_INVALID", conf));
        return {};
    }
    if (plan_) return {};
    // The syntax check comes before the copy, so a rejected configuration leaves no first copy
    // behind.
    if (!run_input({pfctl_.string(), "-nf", "-"}, next).ok) return unexpected(fail_path("PF_CONF_SYNTAX_INVALID", conf));
    // The system's own configuration as it was before we first touched it.
    if (!exists(first_copy)) VORLO_TRY_VOID(write_atomic(first_copy, current, 0600, Owner::root_wheel()));
    return {};
}

bool Sys::pf_conf_reload(const fs::path& conf) {
    // Fixture mode has no pf to reload.
    if (store_) return true;
    return run({pfctl_.string(), "-f", conf.string()}).ok;
}

namespace {

std::string first_line(const std::string& text) {
    // Without a newline, find gives npos and substr keeps the whole text. "a\r\nb" gives "a".
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

PfCheck Sys::pf_syntax_check(std::string_view rules) {
    // Tested before the store, so a plan over a fixture root runs no pfctl and appends nothing to
    // the check log.
    if (plan_) {
        step("run /sbin/pfctl -nf - (parse check)");
        return PfCheck::skipped("dry-run");
    }
    if (!store_) {
        // pfctl writes why it refused to its error stream.
        auto r = sys_detail::spawn_noted(*this, {pfctl_.string(), "-nf", "-"}, rules, true);
        if (r.started && r.exited_zero) return PfCheck::accepted();
        std::string why = r.started ? first_line(text::utf8_lossy(r.err)) : std::string();
        // Covers both a pfctl that did not start and one that refused without a message, so a
        // rejection here always carries a text.
        if (why.empty()) return PfCheck::rejected("pfctl -nf refused the rules");
        return PfCheck::rejected(why);
    }

    // Fixture mode: the machine's own pfctl checks a copy in the store.
    auto result = [&]() -> PfCheck {
        struct stat st {};
        // A machine without pfctl can say nothing about the rules, so the check is skipped rather
        // than failed. The same holds for each setup failure below.
        if (::stat(kPfctl, &st) != 0) return PfCheck::skipped("no /sbin/pfctl");
        std::error_code ec;
        fs::create_directories(store_->root() / kFixtureStoreDir, ec);
        if (ec) return PfCheck::skipped("fixture write failed: " + os_error_text(ec.value()));
        const fs::path conf = store_->path(fixture_key::kPfctlCheckConf);
        if (auto w = sys_detail::write_whole(conf, rules); !w)
            return PfCheck::skipped("fixture write failed: " + os_error_text(w.error().err));
        auto r = sys_detail::spawn_tool({kPfctl, "-n", "-f", conf.string()}, std::nullopt, true);
        if (!r.started) return PfCheck::skipped("pfctl not runnable: " + os_error_text(r.start_error));
        if (r.exited_zero) return PfCheck::accepted();
        std::string line = first_line(text::utf8_lossy(r.err));
        // Lack of permission is no verdict on the rules, so these two messages turn a nonzero exit
        // into a skip.
        if (line.find("Permission denied") != std::string::npos ||
            line.find("Operation not permitted") != std::string::npos)
            return PfCheck::skipped("no permission: " + line);
        return PfCheck::rejected(line);
    }();
    // Each outcome of the lambda ends up here as one log entry, such as "OK" or "SKIPPED no
    // /sbin/pfctl", which pf_check_log reads back. A failed append does not change the result.
    std::string log = result.kind == PfCheck::Kind::Accepted   ? std::string("OK")
                      : result.kind == PfCheck::Kind::Rejected ? "FAIL " + result.text
                                                               : "SKIPPED " + result.text;
    (void)store_->append(fixture_key::kPfctlCheckLog, log);
    return result;
}

}  // namespace vorlo
