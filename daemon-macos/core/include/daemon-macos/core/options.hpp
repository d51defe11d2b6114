#pragma once
// What the command line hands the daemon: intervals, the system facades and a
// few overrides; production() gives the values of a real run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/release.hpp"
#include "daemon-macos/network/clock.hpp"
#include "daemon-macos/network/network.hpp"
#include "daemon-macos/procs/procs.hpp"
#include "daemon-macos/rpc/peer.hpp"
#include "engine/supervisor.hpp"
#include "ipc/records.hpp"

namespace vorlo {

// The core's verdict on the exit's upstream.
enum class UpstreamStatus : std::uint8_t {
    AuthRejected,  // the user's proxy refused the credentials
    Unreachable,   // the proxy, tunnel or every path did not answer, or probes failed three times
    Unreliable,    // path selection found no reliable path
    SessionOver,   // the protection session ran out and the engine was stopped
    Up,            // nothing known against the upstream
};

// A fixture run's stand-in internet, "host:port" (FakeNetwork::internet).
inline constexpr const char* kInternetEnv = "VASTEL_PROBE_TARGET";
// A fixture run's app executable (DaemonOptions::app).
inline constexpr const char* kAppEnv = "VASTEL_APP";

// The monotonic clock the tick's throttles read.
using MonoClock = std::chrono::steady_clock;

struct DaemonOptions {
    std::optional<std::filesystem::path> sing_box;  // none: resolved from the install
    std::optional<TrustedKeys> release_keys;        // none: the built-in set
    std::chrono::milliseconds tick_interval{1000};
    std::chrono::milliseconds state_event_gap{2000};
    std::chrono::milliseconds patrol_min_gap{2000};
    std::chrono::milliseconds patrol_full_every{30000};
    std::chrono::milliseconds relaunch_grace{3000};
    EngineBackoff engine_backoff;
    std::shared_ptr<const clock::Clock> clock;
    std::function<MonoClock::time_point()> monotonic;
    std::shared_ptr<Network> network;
    std::shared_ptr<procs::ProcessTable> processes;
    std::uint64_t probe_interval_secs = 10;
    std::shared_ptr<const PeerPolicy> peer_policy;  // none: the protected uid (and the install group refused)
    // The app's executable, whose connections keep their places on the
    // socket; none: the installed bundle's (inside the root in fixture mode).
    std::optional<std::filesystem::path> app;
    std::uint32_t socket_mode = 0666;
    Language lang = Language::ZhCn;

    // The values of a run; inside a fixture root the network is the fake
    // one, reaching the stand-in internet VASTEL_PROBE_TARGET names and
    // answering from canned facts without it, and the app is the program
    // VASTEL_APP names when set.
    static DaemonOptions production(bool fixture_root);
};

}  // namespace vorlo
