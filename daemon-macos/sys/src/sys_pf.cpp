// pf through Sys: pfctl on the machine, its command lines as steps in a plan,
// and in fixture mode the store's answers, which stand for what pf would hold;
// the parse check of a rules text.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "daemon-macos/pfrules/rule_lines.hpp"
#include "base/lossy_utf8.hpp"
#include "sys_inside.hpp"
#include "sys_io.hpp"
#include "sys_spawn.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPfctl = "/sbin/pfctl";

std::vector<std::string> load_argv(std::string_view anchor, const fs::path& file) {
    return {kPfctl, "-a", std::string(anchor), "-f", file.string()};
}

}  // namespace

Result<void, Fail> Sys::pf_load_anchor(std::string_view anchor, const fs::path& file) {
    const std::string a(anchor);
    if (plan_) {
        step("run /sbin/pfctl -a " + a + " -f " + path_text(file));
        step("run /sbin/pfctl -E (when PF is disabled)");
        return {};
    }
    if (store_) {
        if (store_->has(fixture_key::kPfApplyFail))
            return unexpected(Fail("PF_RULES_NOT_ACTIVE", "fixture pf-apply-fail"));
        auto text = read_string(file);
        if (!text) return unexpected(Fail("PF_RULES_NOT_ACTIVE", text.error().text()));
        // pf lists only the rules of a loaded file, so the store keeps that form.
        store_->set(fixture_key::pf_loaded(anchor), pf::rule_lines(*text));
        store_->set(fixture_key::kPfEnabled, "");
        return {};
    }
    if (!run(load_argv(anchor, file)).ok) return unexpected(Fail("PF_RULES_NOT_ACTIVE", "pfctl -a " + a + " -f failed"));
    if (!pf_is_enabled() && !run({kPfctl, "-E"}).ok) return unexpected(Fail("PF_RULES_NOT_ACTIVE", "pfctl -E failed"));
    return {};
}

void Sys::pf_flush_anchor(std::string_view anchor) {
    if (store_) store_->clear(fixture_key::pf_loaded(anchor));
    // Run in every mode, so that a fixture run logs the flush too.
    (void)run({kPfctl, "-a", std::string(anchor), "-F", "all"});
}

std::optional<std::string> Sys::pf_anchor_rules(std::string_view anchor) {
    if (store_) return store_->get(fixture_key::pf_loaded(anchor));
    RunOutcome out = run({kPfctl, "-a", std::string(anchor), "-sr"});
    if (!out.ok) return std::nullopt;
    return std::move(out.stdout_text);
}

bool Sys::pf_is_enabled() {
    if (store_) return store_->has(fixture_key::kPfEnabled);
    // pfctl may complain on its error stream and still report the status.
    return run({kPfctl, "-s", "info"}).stdout_text.find("Status: Enabled") != std::string::npos;
}

std::optional<std::string> Sys::pf_check_log() const {
    if (!store_) return std::nullopt;
    return store_->get(fixture_key::kPfctlCheckLog);
}

bool Sys::pf_main_references(std::string_view anchor) {
    if (store_) return !store_->has(fixture_key::kPfMainMissingAnchor);
    const std::string want = "anchor \"" + std::string(anchor) + "\"";
    return run({kPfctl, "-sr"}).stdout_text.find(want) != std::string::npos;
}

Result<void, Fail> Sys::pf_conf_vet(const fs::path& conf, std::string_view current, std::string_view next,
                                    const fs::path& first_copy) {
    if (store_) {
        if (store_->has(fixture_key::kPfConfSyntaxFail)) return unexpected(fail_path("PF_CONF_SYNTAX_INVALID", conf));
        return {};
    }
    if (plan_) return {};
    if (!run_input({kPfctl, "-nf", "-"}, next).ok) return unexpected(fail_path("PF_CONF_SYNTAX_INVALID", conf));
    // The system's own configuration as it was before we first touched it.
    if (!exists(first_copy)) VORLO_TRY_VOID(write_atomic(first_copy, current, 0600, Owner::root_wheel()));
    return {};
}

bool Sys::pf_conf_reload(const fs::path& conf) {
    // Fixture mode has no pf to reload.
    if (store_) return true;
    return run({kPfctl, "-f", conf.string()}).ok;
}

namespace {

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

PfCheck Sys::pf_syntax_check(std::string_view rules) {
    if (plan_) {
        step("run /sbin/pfctl -nf - (parse check)");
        return PfCheck::skipped("dry-run");
    }
    if (!store_) {
        RunOutcome out = run_input({kPfctl, "-nf", "-"}, rules);
        if (out.ok) return PfCheck::accepted();
        if (out.stdout_text.empty()) return PfCheck::rejected("pfctl -nf refused the rules");
        return PfCheck::rejected(first_line(out.stdout_text));
    }

    // Fixture mode: the machine's own pfctl checks a copy in the store.
    auto result = [&]() -> PfCheck {
        struct stat st {};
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
        if (line.find("Permission denied") != std::string::npos ||
            line.find("Operation not permitted") != std::string::npos)
            return PfCheck::skipped("no permission: " + line);
        return PfCheck::rejected(line);
    }();
    std::string log = result.kind == PfCheck::Kind::Accepted   ? std::string("OK")
                      : result.kind == PfCheck::Kind::Rejected ? "FAIL " + result.text
                                                               : "SKIPPED " + result.text;
    (void)store_->append(fixture_key::kPfctlCheckLog, log);
    return result;
}

}  // namespace vorlo
