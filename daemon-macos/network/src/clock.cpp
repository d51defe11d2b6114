#include "daemon-macos/network/clock.hpp"

#include "os/unix_time.hpp"

namespace vorlo::clock {

std::uint64_t SystemClock::now() const {
    const std::int64_t secs = os::unix_now();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vorlo::clock
