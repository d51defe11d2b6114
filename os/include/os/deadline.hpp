#pragma once
// A point on the steady clock after which a wait gives up, or none.
#include <algorithm>
#include <chrono>
#include <optional>

namespace vorlo::os {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // Waits for ever.
    Deadline() = default;
    // Implicit, so a time point can be passed where a deadline is asked for.
    Deadline(Clock::time_point at) : at_(at) {}

    static Deadline never() { return {}; }
    static Deadline after(Clock::duration d) { return Deadline(Clock::now() + d); }

    bool is_never() const { return !at_; }
    bool passed() const { return at_ && Clock::now() >= *at_; }
    std::optional<Clock::time_point> when() const { return at_; }

    // What to hand to poll(2): -1 for never, 0 once passed, else the
    // milliseconds left rounded up (at most a minute; callers loop).
    int poll_timeout() const {
        if (!at_) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
    }

private:
    std::optional<Clock::time_point> at_;
};

}  // namespace vorlo::os
