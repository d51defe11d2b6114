#pragma once
// Ending the protected user's Claude processes that run outside the install
// group (they were started before their executable was marked), and
// reopening what the user had open, so the new processes start fenced: the
// desktop app, and the LaunchAgents that keep Claude Code's remote control
// running.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon-macos/proctable/processes.hpp"

namespace vorlo {

class Sys;
class Layout;

namespace procs {

// The word in a Claude command line that asks for remote control.
inline constexpr std::string_view kRemoteMarker = "remote";

// The daemon's hand on the process table, replaceable so that signalling and
// liveness can be played without touching real processes.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual std::vector<ProcInfo> list(const Sys& sys) = 0;
    // SIGTERM, or SIGKILL with `force`; true when delivered or recorded.
    virtual bool signal(Sys& sys, std::uint32_t pid, bool force) = 0;
    virtual bool alive(const Sys& sys, std::uint32_t pid) = 0;
};

// The machine's table through the gateway, in whatever mode it runs.
class SystemProcesses : public ProcessTable {
public:
    std::vector<ProcInfo> list(const Sys& sys) override;
    bool signal(Sys& sys, std::uint32_t pid, bool force) override;
    bool alive(const Sys& sys, std::uint32_t pid) override;
};

// Monotonic time and sleeping for the wait after SIGTERM.
class WaitClock {
public:
    virtual ~WaitClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::nanoseconds step) = 0;
};

class SteadyWaitClock : public WaitClock {
public:
    std::chrono::steady_clock::time_point now() override;
    void sleep(std::chrono::nanoseconds step) override;
};

struct RelaunchOutcome {
    std::uint32_t closed = 0;                   // targets gone after the signals
    std::vector<std::uint32_t> still_running;   // alive even after SIGKILL
    std::vector<std::filesystem::path> reopened_desktop;  // bundles reopened
    std::vector<std::string> kicked_agents;     // LaunchAgent labels restarted
    std::vector<std::uint32_t> closed_terminal;  // closed, and nothing to restart for them
    bool operator==(const RelaunchOutcome&) const = default;
};

// How often the wait after SIGTERM looks again (the grace itself when that
// is shorter).
inline constexpr std::chrono::milliseconds kPollInterval{50};

// Ends the protected user's Claude processes that do not run with `gid`:
// SIGTERM, up to `grace` for them to go, SIGKILL for the rest; then reopens
// the closed desktop bundles and, when a remote-control process was among
// the closed, restarts the user's remote-control LaunchAgents. Records one
// summary step when there was anything to end. Never fails.
RelaunchOutcome relaunch_unfenced(Sys& sys, const Layout& layout, ProcessTable& table, std::uint32_t gid,
                                  std::chrono::nanoseconds grace);
RelaunchOutcome relaunch_unfenced(Sys& sys, const Layout& layout, ProcessTable& table, std::uint32_t gid,
                                  std::chrono::nanoseconds grace, WaitClock& clock);

// Labels of the protected user's LaunchAgents ("~/Library/LaunchAgents/*.plist",
// XML or binary) that run a Claude program with "remote" in an argument after
// the first; sorted by byte order, without repeats. Unreadable or malformed
// files are skipped.
std::vector<std::string> remote_control_agents(const Sys& sys, const Layout& layout);

}  // namespace procs
}  // namespace vorlo
