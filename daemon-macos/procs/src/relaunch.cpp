#include <algorithm>
#include <thread>

#include "base/fail.hpp"
#include "daemon-macos/procs/procs.hpp"
#include "daemon-macos/sys/layout.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::procs {

namespace {

constexpr std::string_view kBundleSuffix = "/Contents/MacOS/Claude";

std::filesystem::path bundle_of(std::string command) {
    while (command.size() >= kBundleSuffix.size() &&
           command.compare(command.size() - kBundleSuffix.size(), kBundleSuffix.size(), kBundleSuffix) == 0)
        command.resize(command.size() - kBundleSuffix.size());
    return command;
}

bool is_remote(const ProcInfo& row) {
    return row.command.find(kRemoteMarker) != std::string::npos || row.args.find(kRemoteMarker) != std::string::npos;
}

}  // namespace

std::vector<ProcInfo> SystemProcesses::list(const Sys& sys) { return status::processes(sys); }

bool SystemProcesses::signal(Sys& sys, std::uint32_t pid, bool force) { return sys.signal_process(pid, force); }

bool SystemProcesses::alive(const Sys& sys, std::uint32_t pid) { return sys.process_alive(pid); }

std::chrono::steady_clock::time_point SteadyWaitClock::now() { return std::chrono::steady_clock::now(); }

void SteadyWaitClock::sleep(std::chrono::nanoseconds step) { std::this_thread::sleep_for(step); }

RelaunchOutcome relaunch_unfenced(Sys& sys, const Layout& layout, ProcessTable& table, std::uint32_t gid,
                                  std::chrono::nanoseconds grace) {
    SteadyWaitClock clock;
    return relaunch_unfenced(sys, layout, table, gid, grace, clock);
}

RelaunchOutcome relaunch_unfenced(Sys& sys, const Layout& layout, ProcessTable& table, std::uint32_t gid,
                                  std::chrono::nanoseconds grace, WaitClock& clock) {
    RelaunchOutcome out;
    const std::vector<ProcInfo> targets = status::filter_claude_processes(table.list(sys), sys.uid(), layout, gid);
    if (targets.empty()) return out;

    for (const auto& t : targets) (void)table.signal(sys, t.pid, false);

    // Wait for them to go, looking again every poll step until the grace
    // has passed; whoever is still there then gets SIGKILL.
    if (grace < std::chrono::nanoseconds::zero()) grace = std::chrono::nanoseconds::zero();
    const auto deadline = clock.now() + grace;
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(grace, kPollInterval);
    std::vector<std::uint32_t> lingering;
    for (;;) {
        lingering.clear();
        for (const auto& t : targets)
            if (table.alive(sys, t.pid)) lingering.push_back(t.pid);
        if (lingering.empty() || clock.now() >= deadline) break;
        clock.sleep(step);
    }
    for (std::uint32_t pid : lingering) (void)table.signal(sys, pid, true);

    std::vector<std::filesystem::path> bundles;
    bool remote_closed = false;
    for (const auto& t : targets) {
        if (table.alive(sys, t.pid)) {
            out.still_running.push_back(t.pid);
            continue;
        }
        ++out.closed;
        if (status::is_desktop_process(layout, t)) {
            auto bundle = bundle_of(t.command);
            if (std::find(bundles.begin(), bundles.end(), bundle) == bundles.end()) bundles.push_back(bundle);
        } else if (is_remote(t)) {
            remote_closed = true;
        } else {
            out.closed_terminal.push_back(t.pid);
        }
    }

    const std::string uid = std::to_string(sys.uid());
    for (const auto& bundle : bundles)
        if (sys.run({"/bin/launchctl", "asuser", uid, "/usr/bin/open", "-a", path_text(bundle)}).ok)
            out.reopened_desktop.push_back(bundle);
    if (remote_closed)
        for (const auto& label : remote_control_agents(sys, layout))
            if (sys.run({"/bin/launchctl", "kickstart", "-k", "gui/" + uid + "/" + label}).ok)
                out.kicked_agents.push_back(label);

    sys.step("claude.relaunch: closed " + std::to_string(out.closed) + " (desktop reopened " +
             std::to_string(out.reopened_desktop.size()) + ", agents kicked " +
             std::to_string(out.kicked_agents.size()) + ", terminal closed only " +
             std::to_string(out.closed_terminal.size()) + ")");
    return out;
}

}  // namespace vorlo::procs
