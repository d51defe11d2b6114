#pragma once
// The uTLS client fingerprints the engine knows, shared by the link and
// carrier-row parsers: a name the engine does not know stops it at start
// ("unknown uTLS fingerprint"), so the parsers refuse it instead.
#include <algorithm>
#include <array>
#include <string_view>

namespace vorlo::utls {

// sing-box's documented fingerprint names, lower case.
inline constexpr std::array<std::string_view, 10> kFingerprints = {
    "chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random", "randomized"};

inline bool fingerprint_known(std::string_view name) {
    return std::find(kFingerprints.begin(), kFingerprints.end(), name) != kFingerprints.end();
}

}  // namespace vorlo::utls
