// The uninstall, which puts back what the install changed, and the retire
// operation, which removes older installs only.
#include <algorithm>
#include <cstdint>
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
#include "daemon-macos/install/removal.hpp"
#include "daemon-macos/receipt/receipt.hpp"
#include "daemon-macos/sys/group.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"
#include "engine/supervisor.hpp"
#include "ipc/frames.hpp"

namespace vorlo::install {

namespace fs = std::filesystem;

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

// The traces a check at this point expects gone.
Result<void, Fail> none_left(Sys& sys, const Layout& layout, const std::vector<Trace>& ignored) {
    std::string text;
    for (Trace t : left_behind(sys, layout)) {
        if (std::find(ignored.begin(), ignored.end(), t) != ignored.end()) continue;
        text += (text.empty() ? "left: " : ", ") + std::string(trace_name(t));
    }
    if (text.empty()) return {};
    return unexpected(Fail("UNINSTALL_INCOMPLETE", text));
}

// The engine a killed daemon left running holds the port and keeps its
// record in the state folder, which is about to go: stopped here, before
// anything else, by the record and the command line it was started with.
void stop_left_engine(Sys& sys, const Layout& layout, const std::optional<fs::path>& program) {
    if (!program || sys.plans_only() || !sys.exists(layout.state_dir() / "engine.pid")) return;
    Engine engine(EngineSpec::make(*program, sys.fs(layout.state_dir())));
    auto left = engine.claim();
    if (left && *left) sys.step("stopped the engine a daemon left running (pid " + std::to_string(**left) + ")");
}

}  // namespace

std::string_view trace_name(Trace t) {
    switch (t) {
        case Trace::JobFiles: return "daemon job files";
        case Trace::JobLoaded: return "daemon job loaded";
        case Trace::Rules: return "pf rules";
        case Trace::Anchor: return "pf anchor file";
        case Trace::PfConf: return "pf.conf block";
        case Trace::Group: return "install group";
        case Trace::Tools: return "wrap tools";
        case Trace::EngineProgram: return "engine program";
        case Trace::Receipt: return "receipt";
        case Trace::StateFolder: return "state folder";
    }
    return "";
}

std::vector<Trace> left_behind(Sys& sys, const Layout& layout) {
    std::vector<Trace> out;
    if (sys.exists(Layout::daemon_plist()) || sys.exists(Layout::daemon_bin())) out.push_back(Trace::JobFiles);
    if (launchd::daemon_loaded(sys)) out.push_back(Trace::JobLoaded);
    if (const auto rules = pf::live_rules(sys); rules && !rules->empty()) out.push_back(Trace::Rules);
    if (sys.exists(Layout::pf_anchor_file())) out.push_back(Trace::Anchor);
    if (const auto conf = sys.read_string(fs::path(pf::kPfConf)); conf && pf::pf_conf_has_block(*conf, pf::kAnchor))
        out.push_back(Trace::PfConf);
    if (group::gid_of(sys, layout::group_name(layout.id()))) out.push_back(Trace::Group);
    if (sys.exists(layout.libexec_dir())) out.push_back(Trace::Tools);
    if (sys.exists(Layout::sing_box_bin())) out.push_back(Trace::EngineProgram);
    if (sys.exists(layout.receipt())) out.push_back(Trace::Receipt);
    if (sys.exists(layout.state_dir())) out.push_back(Trace::StateFolder);
    return out;
}

Removal::Removal(Sys& s, const Layout& l, RemovalOptions o) : sys(s), layout(l), options(std::move(o)) {
    const auto receipt = status::read_receipt(sys, layout);
    port = receipt ? receipt->port : layout::default_port(layout.id());
    group_name = layout::group_name(layout.id());
    gid = receipt ? std::optional(receipt->gid) : group::gid_of(sys, group_name);
}

// In this order. The receipt goes last and only once what it stands for is
// checked gone, so that a run that stops anywhere, failed or killed, leaves
// an install the next attempt still finds. The command line takes the job
// off first, so that no daemon repairs what is being taken away; inside the
// daemon, which holds its lock meanwhile, the job's files go just before the
// receipt, so that a daemon killed half-way is started again.
std::vector<RemovalStep> removal_steps(const RemovalOptions& options) {
    std::vector<RemovalStep> steps;
    auto add = [&](std::string_view name, std::function<Result<void, Fail>(Removal&)> run) {
        steps.push_back({name, std::move(run)});
    };
    const bool in_daemon = options.in_daemon;
    if (!in_daemon) {
        add("job", [](Removal& r) -> Result<void, Fail> {
            VORLO_TRY_VOID(launchd::remove_daemon(r.sys));
            return tools_started(r.sys);
        });
        add("socket", [](Removal& r) -> Result<void, Fail> {
            (void)r.sys.remove_file(rpc::socket_path(r.layout.id()));
            return {};
        });
    }
    add("engine", [](Removal& r) -> Result<void, Fail> {
        stop_left_engine(r.sys, r.layout, r.options.engine_program);
        return {};
    });
    // Without a gid no file can be told to be ours, so the marks stay.
    add("marks", [](Removal& r) -> Result<void, Fail> {
        if (r.gid) VORLO_TRY_VOID(marking::unmark_all(r.sys, r.layout, *r.gid));
        return {};
    });
    add("editors", [](Removal& r) { return vscode::remove_all(r.sys, r.layout); });
    add("desktop policy", [](Removal& r) { return desktop::restore_policy(r.sys, r.layout, r.port); });
    // The fragment holds the API base the install wrote, which is recorded
    // beside it; with the default instead, a custom base would stay behind.
    add("managed fragment", [](Removal& r) {
        const ManagedValues values{r.layout.libexec_dir(), managed::recorded_api_base(r.sys, r.layout), r.port};
        return managed::remove_fragment(r.sys, r.layout, values);
    });
    add("wrap tools", [](Removal& r) { return helpers::remove_helpers(r.sys, r.layout); });
    add("engine program", [](Removal& r) -> Result<void, Fail> {
        VORLO_TRY_VOID(r.sys.remove_file(Layout::sing_box_bin()));
        r.sys.remove_dir_if_empty(Layout::libexec_base());
        return {};
    });
    add("pf rules", [](Removal& r) -> Result<void, Fail> {
        pf::flush_anchor(r.sys, pf::kAnchor);
        return {};
    });
    add("pf anchor file", [](Removal& r) { return r.sys.remove_file(Layout::pf_anchor_file()); });
    // Our hold on pf goes with the anchor: pf stays on only for its other holders.
    add("pf reference", [](Removal& r) { return pf::release_reference(r.sys, r.layout); });
    add("pf.conf block", [](Removal& r) { return pf::remove_pf_conf_block(r.sys, r.layout, pf::kAnchor); });
    add("install group", [](Removal& r) -> Result<void, Fail> {
        group::delete_group(r.sys, r.group_name);
        return {};
    });
    add("check", [in_daemon](Removal& r) -> Result<void, Fail> {
        VORLO_TRY_VOID(tools_started(r.sys));
        std::vector<Trace> later = {Trace::Receipt, Trace::StateFolder};
        if (in_daemon) later.insert(later.end(), {Trace::JobFiles, Trace::JobLoaded});
        return none_left(r.sys, r.layout, later);
    });
    if (in_daemon) add("job files", [](Removal& r) { return launchd::remove_daemon_files(r.sys); });
    add("state", [](Removal& r) -> Result<void, Fail> {
        if (r.options.keep_state_folder) return r.sys.remove_file(r.layout.receipt());
        VORLO_TRY_VOID(r.sys.remove_tree(r.layout.state_dir()));
        r.sys.remove_dir_if_empty(Layout::state_base());
        return {};
    });
    add("check state", [in_daemon](Removal& r) {
        // The running daemon unloads its own job once it has answered.
        std::vector<Trace> kept;
        if (in_daemon) kept.push_back(Trace::JobLoaded);
        if (r.options.keep_state_folder) kept.push_back(Trace::StateFolder);
        return none_left(r.sys, r.layout, kept);
    });
    if (in_daemon) {
        // The reply still goes out on the open connection.
        add("socket", [](Removal& r) -> Result<void, Fail> {
            (void)r.sys.remove_file(rpc::socket_path(r.layout.id()));
            return {};
        });
    }
    return steps;
}

Result<void, Fail> remove_install(Removal& removal, std::size_t count, bool keep_going) {
    const auto steps = removal_steps(removal.options);
    std::optional<Fail> first;
    for (std::size_t i = 0; i < std::min(count, steps.size()); ++i) {
        auto done = steps[i].run(removal);
        if (done) continue;
        if (!first) first = std::move(done.error());
        if (!keep_going) break;
    }
    if (first) return unexpected(std::move(*first));
    return {};
}

Result<InstallOutcome, Fail> uninstall_with(Sys& sys, const Layout& layout, bool in_daemon,
                                            std::optional<fs::path> engine_program) {
    VORLO_TRY_VOID(sys.require_root());
    (void)sys.take_unstarted_tools();  // only this run's tools count
    Removal removal(sys, layout, RemovalOptions{in_daemon, std::move(engine_program), false});
    VORLO_TRY_VOID(remove_install(removal, SIZE_MAX));
    sys.step("Brenmoor removed: daemon, marks, editor settings, Desktop policy, managed fragment, wrap tools, PF "
             "anchor, group, state");
    InstallOutcome out;
    out.gid = removal.gid;
    out.port = removal.port;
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
