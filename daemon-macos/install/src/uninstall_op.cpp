// The uninstall, which puts back what the install changed, and the retire
// operation, which removes older installs only.
#include <string>

#include "daemon-macos/claude/desktop_policy.hpp"
#include "daemon-macos/claude/editors.hpp"
#include "daemon-macos/claude/managed.hpp"
#include "daemon-macos/claude/marking.hpp"
#include "daemon-macos/fence/pf_control.hpp"
#include "daemon-macos/install/helpers.hpp"
#include "daemon-macos/install/launchd.hpp"
#include "daemon-macos/install/operations.hpp"
#include "daemon-macos/install/retire.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/group.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "ipc/frames.hpp"

namespace vorlo::install {

namespace {

// A tool that could not be started did nothing, so the steps that needed it
// (the job's unload, the group lookup, the pf flush, the group's deletion)
// have failed even where the tool's own answer would be ignored: reporting
// the uninstall as done would leave the job, the rules or the group behind
// unnoticed.
Result<void, Fail> tools_started(Sys& sys) {
    const auto unstarted = sys.take_unstarted_tools();
    if (unstarted.empty()) return {};
    std::string text = "could not start ";
    for (std::size_t i = 0; i < unstarted.size(); ++i) text += (i ? "; " : "") + unstarted[i];
    return unexpected(Fail("REMOVE_FAILED", text));
}

}  // namespace

Result<InstallOutcome, Fail> uninstall_with(Sys& sys, const Layout& layout, bool in_daemon) {
    VORLO_TRY_VOID(sys.require_root());
    (void)sys.take_unstarted_tools();  // only this run's tools count
    const auto receipt = status::read_receipt(sys, layout);
    const std::uint16_t port = receipt ? receipt->port : layout::default_port(layout.id());
    const std::string group_name = layout::group_name(layout.id());
    const std::optional<std::uint32_t> gid = receipt ? std::optional(receipt->gid) : group::gid_of(sys, group_name);

    // The job goes first, so no daemon repairs what is being taken away.
    VORLO_TRY_VOID(in_daemon ? launchd::remove_daemon_files(sys) : launchd::remove_daemon(sys));
    VORLO_TRY_VOID(tools_started(sys));
    (void)sys.remove_file(rpc::socket_path(layout.id()));

    // Without a gid no file can be told to be ours, so the marks stay.
    if (gid) VORLO_TRY_VOID(marking::unmark_all(sys, layout, *gid));
    VORLO_TRY_VOID(vscode::remove_all(sys, layout));
    VORLO_TRY_VOID(desktop::restore_policy(sys, layout, port));
    // The fragment holds the API base the install wrote, which is recorded
    // beside it; with the default instead, a custom base would stay behind.
    const ManagedValues values{layout.libexec_dir(), managed::recorded_api_base(sys, layout), port};
    VORLO_TRY_VOID(managed::remove_fragment(sys, layout, values));

    VORLO_TRY_VOID(helpers::remove_helpers(sys, layout));
    VORLO_TRY_VOID(sys.remove_file(Layout::sing_box_bin()));
    sys.remove_dir_if_empty(Layout::libexec_base());

    pf::flush_anchor(sys, pf::kAnchor);
    VORLO_TRY_VOID(sys.remove_file(Layout::pf_anchor_file()));
    // Our hold on pf goes with the anchor: pf stays on only for its other holders.
    VORLO_TRY_VOID(pf::release_reference(sys, layout));
    VORLO_TRY_VOID(pf::remove_pf_conf_block(sys, layout, pf::kAnchor));
    group::delete_group(sys, group_name);

    VORLO_TRY_VOID(tools_started(sys));
    // Last, so a failed run above leaves the receipt for the next attempt.
    VORLO_TRY_VOID(sys.remove_tree(layout.state_dir()));
    sys.remove_dir_if_empty(Layout::state_base());

    sys.step("Brenmoor removed: daemon, marks, editor settings, Desktop policy, managed fragment, wrap tools, PF "
             "anchor, group, state");
    InstallOutcome out;
    out.gid = gid;
    out.port = port;
    return out;
}

Result<InstallOutcome, Fail> retire(Sys& sys, const Layout& layout, bool retire_v5, bool retire_others) {
    VORLO_TRY_VOID(sys.require_root());
    InstallOutcome out;
    if (retire_v5) {
        for (const auto& device : retire::find_v5_devices(sys, layout)) {
            VORLO_TRY_VOID(retire::retire_v5_device(sys, layout, device));
            out.warnings.push_back("V5_RETIRED:" + device);
        }
    }
    if (retire_others) {
        for (const auto& other : retire::find_other_ids(sys, layout.id())) {
            VORLO_TRY_VOID(retire::retire_vastel_id(sys, layout, other));
            out.warnings.push_back("VASTEL_ID_RETIRED:" + other);
        }
    }
    return out;
}

}  // namespace vorlo::install
