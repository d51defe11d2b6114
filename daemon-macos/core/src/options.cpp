#include "daemon-macos/core/options.hpp"

namespace vorlo {

DaemonOptions DaemonOptions::production(bool fixture_root) {
    DaemonOptions o;
    o.clock = std::make_shared<clock::SystemClock>();
    o.monotonic = [] { return MonoClock::now(); };
    o.processes = std::make_shared<procs::SystemProcesses>();
    if (fixture_root) {
        o.network = std::make_shared<FakeNetwork>();
    } else {
        auto real = std::make_shared<RealNetwork>();
        real->curl = "/usr/bin/curl";
        o.network = std::move(real);
    }
    return o;
}

}  // namespace vorlo
