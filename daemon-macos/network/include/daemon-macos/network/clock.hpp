#pragma once
// Wall-clock time for the daemon's timed rules, behind an interface so tests
// can set it. (The engine's steady clock is vorlo::Clock; this one answers
// calendar seconds.)
#include <cstdint>

namespace vorlo::clock {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 00:00 UTC.
    virtual std::uint64_t now() const = 0;
};

class SystemClock : public Clock {
public:
    // The system clock; 0 when it is set before 1970.
    std::uint64_t now() const override;
};

}  // namespace vorlo::clock
