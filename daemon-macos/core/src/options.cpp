#include "daemon-macos/core/options.hpp"

#include <cstdlib>

namespace vorlo {

DaemonOptions DaemonOptions::production(bool fixture_root) {
    DaemonOptions o;
    o.clock = std::make_shared<clock::SystemClock>();
    o.monotonic = [] { return MonoClock::now(); };
    o.processes = std::make_shared<procs::SystemProcesses>();
    if (fixture_root) {
        auto fake = std::make_shared<FakeNetwork>();
        // A fixture run that serves a stand-in internet probes for real; one
        // whose setting cannot be read reaches nothing rather than passing.
        if (const char* target = std::getenv(kInternetEnv))
            fake->internet = network::parse_internet(target).value_or(StandInInternet{});
        o.network = std::move(fake);
        if (const char* app = std::getenv(kAppEnv); app && *app) o.app = std::filesystem::path(app);
    } else {
        auto real = std::make_shared<RealNetwork>();
        real->curl = "/usr/bin/curl";
        o.network = std::move(real);
    }
    return o;
}

}  // namespace vorlo
