#pragma once
// The wall clock in whole Unix seconds, as records and journals store it.
#include <chrono>
#include <cstdint>

namespace vorlo::os {

inline std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace vorlo::os
