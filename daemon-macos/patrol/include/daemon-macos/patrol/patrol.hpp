#pragma once
// The patrol: puts protection back after Claude updates itself or someone
// edits the fence. Most passes are light (poll a few folders, re-mark only
// after a change, list the unfenced processes); every 30 s a full pass also
// restores the anchor file, the loaded rules, the pf.conf block, the wrap
// tools and the links inside the Claude bundles. Every change goes through
// Sys and the operations of the pieces it repairs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "ipc/state.hpp"

namespace vorlo {

class Sys;
class Layout;

// Tells whether anything in the watched folders changed since it was last asked.
class ChangeSource {
public:
    virtual ~ChangeSource() = default;
    virtual bool changed(const Sys& sys, const Layout& layout) = 0;
};

// Polls the modification times of the watched folders. A folder counts as
// changed when it was not seen before, appeared, vanished or got another
// time; so a new watcher answers true.
class PollingWatcher : public ChangeSource {
public:
    // Seconds and nanoseconds since the epoch.
    using Stamp = std::pair<std::int64_t, std::int64_t>;

    bool changed(const Sys& sys, const Layout& layout) override;

private:
    // Real paths; nothing for a folder that was missing or unreadable.
    std::map<std::filesystem::path, std::optional<Stamp>> seen_;
};

struct PatrolReport {
    bool full_pass = false;
    std::vector<std::string> marked;  // in the marking's order
    bool anchor_rewritten = false;
    bool anchor_reloaded = false;
    bool pf_conf_repaired = false;
    bool helpers_restored = false;
    std::uint64_t links_repaired = 0;  // in the desktop bundles, plus the official link
    std::vector<UnfencedProcess> unfenced;
    bool protection_off = false;  // the full part left the firewall alone

    // The generic value (keys sorted when written).
    nlohmann::json to_value() const;
    // Nothing checked, nothing found.
    bool empty() const;
    bool operator==(const PatrolReport&) const = default;
};

class Patrol {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;

    static constexpr Clock::duration kCheckInterval = std::chrono::seconds(2);
    static constexpr Clock::duration kFullInterval = std::chrono::seconds(30);

    explicit Patrol(std::unique_ptr<ChangeSource> source, Clock::duration check_interval = kCheckInterval,
                    Clock::duration full_interval = kFullInterval);

    // One pass at a monotonic instant; `unix_now` (seconds since the Unix
    // epoch, from the same clock reading) dates the unfenced processes. "NOT_INSTALLED" (text: the install id)
    // without a receipt, the patrol unchanged. A pass less than the check
    // interval after the last one, with no full pass due, is the empty
    // report. A failure ends the pass and what was done stays done; when the
    // marking failed, a full pass that was due is due again at the next tick.
    Result<PatrolReport, Fail> tick(Sys& sys, const Layout& layout, Instant now, std::uint64_t unix_now);

    // One full pass of a fresh patrol with a fresh watcher, marking included.
    static Result<PatrolReport, Fail> once(Sys& sys, const Layout& layout, std::uint64_t unix_now);

private:
    std::unique_ptr<ChangeSource> source_;
    std::optional<Instant> last_check_;
    std::optional<Instant> last_full_;
    Clock::duration check_interval_;
    Clock::duration full_interval_;
};

namespace patrol {

// The fourteen folders where Claude's executables, the editors' settings and
// the wrap tools live, as real paths.
std::vector<std::filesystem::path> watched_dirs(const Layout& layout);

}  // namespace patrol
}  // namespace vorlo
