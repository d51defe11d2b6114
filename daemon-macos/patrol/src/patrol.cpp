#include "daemon-macos/patrol/patrol.hpp"

#include "daemon-macos/claude/desktop_bundles.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/fence/fence.hpp"
#include "daemon-macos/fence/pf_anchor.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/install/helpers.hpp"
#include "daemon-macos/proctable/processes.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo {

using nlohmann::json;

namespace {

// Anchor file, loaded rules and pf.conf block back as the receipt and the
// fence state want them.
Result<void, Fail> restore_fence(Sys& sys, const Layout& layout, const Receipt& receipt, const FenceState& fence,
                                 PatrolReport& report) {
    const std::string expected = pf::render_anchor(fence::read_policy(sys, layout, receipt, fence));

    auto file = sys.read_string(Layout::pf_anchor_file());
    if (!file || *file != expected) {
        VORLO_TRY_VOID(sys.write_atomic(Layout::pf_anchor_file(), expected, 0644, Owner::root_wheel()));
        report.anchor_rewritten = true;
    }

    // A rewritten file with its rules still loaded needs no reload. pf lists
    // rules in its own form, so the file (now the expected text) is compared
    // through the same printer.
    if (!pf::live_matches_file(sys) || !pf::pf_enabled(sys)) {
        VORLO_TRY_VOID(pf::load_anchor(sys, layout));
        report.anchor_reloaded = true;
    }

    auto conf = sys.read_string(pf::kPfConf);
    if (!conf || !pf::pf_conf_has_block(*conf, pf::kAnchor)) {
        // An existing pf.conf that cannot be read fails here rather than
        // being replaced.
        VORLO_TRY_VOID(pf::add_pf_conf_block(sys, layout));
        report.pf_conf_repaired = true;
    }
    return {};
}

}  // namespace

json PatrolReport::to_value() const {
    json unf = json::array();
    for (const auto& p : unfenced) unf.push_back(p.to_value());
    return json{{"full_pass", full_pass},
                {"marked", marked},
                {"anchor_rewritten", anchor_rewritten},
                {"anchor_reloaded", anchor_reloaded},
                {"pf_conf_repaired", pf_conf_repaired},
                {"helpers_restored", helpers_restored},
                {"links_repaired", links_repaired},
                {"unfenced", std::move(unf)},
                {"protection_off", protection_off}};
}

bool PatrolReport::empty() const { return *this == PatrolReport{}; }

Patrol::Patrol(std::unique_ptr<ChangeSource> source, Clock::duration check_interval, Clock::duration full_interval)
    : source_(std::move(source)), check_interval_(check_interval), full_interval_(full_interval) {}

Result<PatrolReport, Fail> Patrol::tick(Sys& sys, const Layout& layout, Instant now, std::uint64_t unix_now) {
    const auto receipt = status::read_receipt(sys, layout);
    if (!receipt) return unexpected(Fail("NOT_INSTALLED", layout.id()));

    const bool full = !last_full_ || now - *last_full_ >= full_interval_;
    if (!full && last_check_ && now - *last_check_ < check_interval_) return PatrolReport{};

    PatrolReport report;
    last_check_ = now;
    const bool changed = source_->changed(sys, layout);
    if (changed || full) {
        VORLO_TRY(MarkReport marks, marking::mark_all(sys, layout, receipt->gid));
        for (const auto& p : marks.marked) report.marked.push_back(path_text(p));
    }
    report.unfenced = status::unfenced(sys, layout, receipt->gid, unix_now);
    if (!full) return report;

    last_full_ = now;
    report.full_pass = true;
    const FenceState fence = fence::read_fence(sys, layout);
    if (fence.enabled) {
        VORLO_TRY_VOID(restore_fence(sys, layout, *receipt, fence, report));
    } else {
        report.protection_off = true;
    }
    VORLO_TRY(bool restored, helpers::ensure_helpers(sys, layout, receipt->gid, receipt->helpers));
    report.helpers_restored = restored;
    report.links_repaired = desktop::repair_bundle_links(sys, layout);
    if (marking::repair_official_symlink(sys, layout)) ++report.links_repaired;
    return report;
}

Result<PatrolReport, Fail> Patrol::once(Sys& sys, const Layout& layout, std::uint64_t unix_now) {
    Patrol patrol(std::make_unique<PollingWatcher>());
    return patrol.tick(sys, layout, Clock::now(), unix_now);
}

}  // namespace vorlo
