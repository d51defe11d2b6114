#pragma once
// The one poll of the tests: waits for a condition a real process, socket or
// thread makes true. Deadlines are generous because a loaded two-core machine
// and the sanitizers slow every peer; a condition that holds ends the wait at
// once, so a generous deadline costs nothing when the test passes.
#include <chrono>
#include <thread>

namespace vorlo::testing {

inline constexpr std::chrono::milliseconds kEventually{30000};

// Polls `done` every `step` until it holds or `limit` has passed; the last
// look comes after the deadline, so a condition met just in time still counts.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = kEventually,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

}  // namespace vorlo::testing
