#include "daemon-macos/network/clock.hpp"

#include <chrono>

namespace vorlo::clock {

std::uint64_t SystemClock::now() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

}  // namespace vorlo::clock
