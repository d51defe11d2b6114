#include "local_probe.hpp"

#include <limits>

#include "engine/probe.hpp"

namespace vorlo::network {

std::uint32_t latency_ms(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto s = static_cast<std::uint64_t>(secs.count());
    if (s > kMax / 1000) return static_cast<std::uint32_t>(kMax);
    auto ms = s * 1000 + static_cast<std::uint64_t>((elapsed - secs).count()) / 1000000;
    return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

LocalProbe timed_connect(std::uint16_t port, bool ipv6, std::string_view host, std::uint16_t target_port,
                         std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    auto conn = probe::connect_through_local(port, ipv6, host, target_port, limit);
    if (!conn) return {};
    conn->close();
    return {latency_ms(std::chrono::steady_clock::now() - start), true};
}

}  // namespace vorlo::network
