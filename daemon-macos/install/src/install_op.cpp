// The install: each step is one call into the topic that owns that piece;
// this file fixes their order, the checks between them, the warnings and the
// values handed on.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/claude/desktop_policy.hpp"
#include "daemon-macos/claude/editors.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/fence/local_ports.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/install/helpers.hpp"
#include "daemon-macos/install/launchd.hpp"
#include "daemon-macos/install/operations.hpp"
#include "daemon-macos/install/removal.hpp"
#include "daemon-macos/install/retire.hpp"
#include "daemon-macos/proctable/processes.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/group.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "ipc/api_base.hpp"

namespace vorlo::install {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// The one API base rule settings.apply holds too; the refusal never repeats
// the base, which may hold a password.
Result<void, Fail> check_api_base(std::string_view base) {
    if (auto valid = api_base::check(base); !valid) return unexpected(Fail(valid.error(), ""));
    return {};
}

// Older installs would fight this one over Claude: the earlier product's only
// with consent, this product's other ids always.
Result<void, Fail> clear_older_installs(Sys& sys, const Layout& layout, bool retire_v5) {
    const auto devices = retire::find_v5_devices(sys, layout);
    if (!devices.empty() && !retire_v5) return unexpected(Fail("V5_INSTALL_PRESENT", joined(devices, ",")));
    for (const auto& device : devices) VORLO_TRY_VOID(retire::retire_v5_device(sys, layout, device));
    for (const auto& other : retire::find_other_ids(sys, layout.id()))
        VORLO_TRY_VOID(retire::retire_vastel_id(sys, layout, other));
    return {};
}

// The fence in its pass stage, put in place as every fence is, and proved
// live: a fence that pf does not hold protects nothing, so the install stops
// here.
Result<void, Fail> raise_fence(Sys& sys, const Layout& layout, const FencePolicy& policy) {
    VORLO_TRY_VOID(fence::apply_policy(sys, layout, policy));
    return sys.verify_changes([&]() -> Result<void, Fail> {
        const bool ok = pf::live_matches_file(sys) && pf::pf_enabled(sys) && pf::anchor_referenced(sys);
        if (!ok) return unexpected(Fail("PF_RULES_NOT_ACTIVE", "anchor not live after load"));
        return {};
    });
}

Result<void, Fail> install_engine_program(Sys& sys, const Payload& payload) {
    if (!payload.files().contains("sing-box")) return {};
    VORLO_TRY(fs::path source, payload.verified("sing-box"));
    VORLO_TRY_VOID(sys.ensure_dir(Layout::libexec_base(), 0755, Owner::root_wheel()));
    return sys.install_file(source, Layout::sing_box_bin(), 0755, Owner::root_wheel());
}

Result<void, Fail> write_receipt(Sys& sys, const Layout& layout, const Receipt& receipt) {
    auto bytes = receipt.to_json();
    if (!bytes) return unexpected(Fail("RECEIPT_WRITE_FAILED", bytes.error()));
    return sys.write_atomic(layout.receipt(), *bytes, 0600, Owner::root_wheel());
}

// Every step, in order; the first failure ends it.
Result<InstallOutcome, Fail> put_in_place(Sys& sys, const Layout& layout, const InstallOptions& options,
                                          std::uint64_t now) {
    VORLO_TRY_VOID(sys.require_root());
    InstallOutcome out;
    const auto receipt = status::read_receipt(sys, layout);

    const std::uint16_t asked =
        options.port ? *options.port : receipt ? receipt->port : layout::default_port(layout.id());
    VORLO_TRY(const std::uint16_t port, choose_port(sys, asked, out.warnings));

    if (!options.payload) return unexpected(Fail("PAYLOAD_REQUIRED", "--payload <dir>"));
    VORLO_TRY(const Payload payload, Payload::load(*options.payload));
    for (const char* tool : helpers::kTools) VORLO_TRY_VOID(payload.verified(tool));

    VORLO_TRY_VOID(clear_older_installs(sys, layout, options.retire_v5));

    // Blank is the default, as settings.apply reads it.
    const std::string typed(options.api_base ? text::trim_ascii(*options.api_base) : std::string_view());
    const std::string api_base = typed.empty() ? std::string(managed::kDefaultApiBase) : typed;
    VORLO_TRY_VOID(check_api_base(api_base));
    const ManagedValues values{layout.libexec_dir(), api_base, port};
    VORLO_TRY(const auto conflicts, managed::check_conflicts(sys, layout, values));
    out.warnings.insert(out.warnings.end(), conflicts.begin(), conflicts.end());

    VORLO_TRY(const std::uint32_t gid, group::ensure_group(sys, layout.id()));
    VORLO_TRY_VOID(sys.ensure_shared_dir(Layout::state_base()));
    VORLO_TRY_VOID(sys.ensure_dir(layout.state_dir(), 0700, Owner::root_wheel()));
    // The ports the install is given, kept for the daemon; else those an
    // earlier install left.
    FencePolicy fence_policy{gid, port, allow_local_ports::read(sys, layout), FencePolicy::Stage::Pass, std::nullopt};
    if (options.allow_local_ports) {
        fence_policy.allow_local_ports = allow_local_ports::List::of(*options.allow_local_ports);
        VORLO_TRY_VOID(allow_local_ports::write(sys, layout, fence_policy.allow_local_ports));
    }
    VORLO_TRY_VOID(raise_fence(sys, layout, fence_policy));
    VORLO_TRY(helpers::ToolDigests digests, helpers::install_helpers(sys, layout, payload, gid));
    VORLO_TRY_VOID(managed::write_fragment(sys, layout, values));

    (void)desktop::repair_bundle_links(sys, layout);
    VORLO_TRY(const DesktopPolicyState policy, desktop::apply_policy(sys, layout, port));

    (void)marking::repair_official_symlink(sys, layout);
    VORLO_TRY(const MarkReport marks, marking::mark_all(sys, layout, gid));
    if (!marks.failed.empty()) out.warnings.emplace_back("PENDING_MARK");

    VORLO_TRY(const auto editors, vscode::apply_all(sys, layout));
    for (const auto& e : editors)
        if (e.outcome == vscode::Apply::Conflict) out.warnings.push_back("VSCODE_WRAPPER_CONFLICT:" + path_text(e.path));

    VORLO_TRY_VOID(install_engine_program(sys, payload));

    Receipt made;
    made.id = layout.id();
    made.port = port;
    made.group = layout::group_name(layout.id());
    made.gid = gid;
    made.helpers = std::move(digests);
    made.desktop_policy = std::string(desktop_policy_state_name(policy));
    made.version = std::string(kVersion);
    VORLO_TRY_VOID(write_receipt(sys, layout, made));

    std::optional<fs::path> program;
    if (payload.files().contains("vasteld")) {
        VORLO_TRY(fs::path verified, payload.verified("vasteld"));
        program = std::move(verified);
    }
    VORLO_TRY_VOID(launchd::install_daemon(sys, layout, program));

    // Started before the fence, these keep their old group until reopened;
    // stopping the user's work is not ours to do.
    out.unfenced = status::unfenced(sys, layout, gid, now);
    if (!out.unfenced.empty()) {
        out.warnings.emplace_back("CLAUDE_UNFENCED");
        sys.step(std::to_string(out.unfenced.size()) +
                 " Claude process(es) started before protection keep running outside the fence until reopened "
                 "(never stopped)");
    }
    const std::string p = std::to_string(port);
    sys.step("Brenmoor fence installed: group " + made.group + " (" + std::to_string(gid) + "), anchor " +
             std::string(pf::kAnchor) + ", engine port 127.0.0.1:" + p + " / [::1]:" + p);
    out.gid = gid;
    out.port = port;
    return out;
}

std::string trace_list(const std::vector<Trace>& traces) {
    std::string out;
    for (Trace t : traces) out += (out.empty() ? "" : ", ") + std::string(trace_name(t));
    return out;
}

}  // namespace

// A failed install over none leaves the machine as it found it: fence rules
// loaded with no receipt and no daemon would block Claude with nobody to
// lift them. Over an earlier install, that install stays.
Result<InstallOutcome, Fail> install(Sys& sys, const Layout& layout, const InstallOptions& options,
                                     std::uint64_t now) {
    VORLO_TRY_VOID(sys.require_root());
    if (sys.plans_only()) return put_in_place(sys, layout, options, now);
    const bool installed = status::read_receipt(sys, layout).has_value();
    const std::vector<Trace> before = left_behind(sys, layout);
    auto done = put_in_place(sys, layout, options, now);
    if (done) return done;
    const std::string stopped = "install stopped at " + done.error().code;
    if (installed) {
        sys.step(stopped + ": the install found here stays, with the steps above done");
        return done;
    }
    const bool had_state = std::find(before.begin(), before.end(), Trace::StateFolder) != before.end();
    const std::vector<Trace> after = left_behind(sys, layout);
    const bool added = std::any_of(after.begin(), after.end(),
                                   [&](Trace t) { return std::find(before.begin(), before.end(), t) == before.end(); });
    if (!added) {
        // Refused before its first change, or changing only what an earlier
        // attempt had left.
        if (!after.empty()) sys.step(stopped + ": left as found: " + trace_list(after));
        return done;
    }
    (void)sys.take_unstarted_tools();
    Removal removal(sys, layout, RemovalOptions{false, std::nullopt, had_state});
    // Every step tried, so that one that fails leaves no more than itself.
    if (auto removed = remove_install(removal, SIZE_MAX, true)) {
        sys.step(stopped + ": what it had put in place is taken off again");
    } else {
        auto left = left_behind(sys, layout);
        if (had_state) std::erase(left, Trace::StateFolder);
        sys.step(stopped + ": taking off what it had put in place failed at " + removed.error().code + " (" +
                 removed.error().text + "); left in place: " + trace_list(left));
    }
    return done;
}

}  // namespace vorlo::install
