#pragma once
#include <chrono>
#include <cstdint>
#include <string_view>

#include "daemon-macos/network/network.hpp"

namespace vorlo::network {

// A CONNECT through the engine's local port to host:target_port, the socket
// closed at once; the time from the attempt's start to the close.
LocalProbe timed_connect(std::uint16_t port, bool ipv6, std::string_view host, std::uint16_t target_port,
                         std::chrono::milliseconds limit);

}  // namespace vorlo::network
