#pragma once
// Fence policies for the tests, made without the time zone: a window's local
// time is given as the renderer would be handed it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon-macos/fence/policy.hpp"

namespace vorlo::testing {

inline FencePolicy make_policy(std::uint32_t gid, std::uint16_t port, FencePolicy::Stage stage,
                               std::vector<std::uint16_t> ports = {},
                               std::optional<FencePolicy::Window> window = std::nullopt) {
    FencePolicy p;
    p.gid = gid;
    p.engine_port = port;
    p.stage = stage;
    p.allow_local_ports = allow_local_ports::List::of(std::move(ports));
    p.window = std::move(window);
    return p;
}

}  // namespace vorlo::testing
