// pf through Sys: pfctl on the machine, its command lines as steps in a plan,
// and in fixture mode the store's answers, which stand for what pf would hold.
#include <string>

#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPfctl = "/sbin/pfctl";

std::vector<std::string> load_argv(std::string_view anchor, const fs::path& file) {
    return {kPfctl, "-a", std::string(anchor), "-f", file.string()};
}

}  // namespace

Result<void, Fail> Sys::pf_load_anchor(std::string_view anchor, const fs::path& file) const {
    const std::string a(anchor);
    if (dry_run_) {
        step("run /sbin/pfctl -a " + a + " -f " + path_text(file));
        step("run /sbin/pfctl -E (when PF is disabled)");
        return {};
    }
    if (root_) {
        if (fixture_has(fixture_key::kPfApplyFail))
            return unexpected(Fail("PF_RULES_NOT_ACTIVE", "fixture pf-apply-fail"));
        auto text = read_string(file);
        if (!text) return unexpected(Fail("PF_RULES_NOT_ACTIVE", text.error().text()));
        // pf lists only the rules of a loaded file, so the store keeps that form.
        fixture_set(fixture_key::pf_loaded(anchor), pf::rule_lines(*text));
        fixture_set(fixture_key::kPfEnabled, "");
        return {};
    }
    if (!run(load_argv(anchor, file)).ok) return unexpected(Fail("PF_RULES_NOT_ACTIVE", "pfctl -a " + a + " -f failed"));
    if (!pf_is_enabled() && !run({kPfctl, "-E"}).ok) return unexpected(Fail("PF_RULES_NOT_ACTIVE", "pfctl -E failed"));
    return {};
}

void Sys::pf_flush_anchor(std::string_view anchor) const {
    if (root_) fixture_clear(fixture_key::pf_loaded(anchor));
    // Run in every mode, so that a fixture run logs the flush too.
    (void)run({kPfctl, "-a", std::string(anchor), "-F", "all"});
}

std::optional<std::string> Sys::pf_anchor_rules(std::string_view anchor) const {
    if (root_) return fixture_get(fixture_key::pf_loaded(anchor));
    RunOutcome out = run({kPfctl, "-a", std::string(anchor), "-sr"});
    if (!out.ok) return std::nullopt;
    return std::move(out.stdout_text);
}

bool Sys::pf_is_enabled() const {
    if (root_) return fixture_has(fixture_key::kPfEnabled);
    // pfctl may complain on its error stream and still report the status.
    return run({kPfctl, "-s", "info"}).stdout_text.find("Status: Enabled") != std::string::npos;
}

bool Sys::pf_main_references(std::string_view anchor) const {
    if (root_) return !fixture_has(fixture_key::kPfMainMissingAnchor);
    const std::string want = "anchor \"" + std::string(anchor) + "\"";
    return run({kPfctl, "-sr"}).stdout_text.find(want) != std::string::npos;
}

Result<void, Fail> Sys::pf_conf_vet(const fs::path& conf, std::string_view current, std::string_view next,
                                    const fs::path& first_copy) const {
    if (root_) {
        if (fixture_has(fixture_key::kPfConfSyntaxFail)) return unexpected(fail_path("PF_CONF_SYNTAX_INVALID", conf));
        return {};
    }
    if (dry_run_) return {};
    if (!run_input({kPfctl, "-nf", "-"}, next).ok) return unexpected(fail_path("PF_CONF_SYNTAX_INVALID", conf));
    // The system's own configuration as it was before we first touched it.
    if (!exists(first_copy)) VORLO_TRY_VOID(write_atomic(first_copy, current, 0600, Owner::root_wheel()));
    return {};
}

bool Sys::pf_conf_reload(const fs::path& conf) const {
    // Fixture mode has no pf to reload.
    if (root_) return true;
    return run({kPfctl, "-f", conf.string()}).ok;
}

}  // namespace vorlo
