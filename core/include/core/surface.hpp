#pragma once
// Ratings of the three ways Claude is used (terminal, remote, desktop): five
// dimensions of at most 20 points each, from this machine's observed facts.
#include <optional>
#include <vector>

#include "ipc/records.hpp"
#include "ipc/state.hpp"

namespace vorlo {

struct SurfaceInput {
    bool isolation_active = false;
    bool unfenced_terminal = false;
    bool unfenced_desktop = false;
    bool remote_skips_confirmations = false;
    bool credentials_readable = false;
    bool credentials_loose = false;
    std::optional<bool> desktop_policy_in_effect;  // absent: no desktop app
    bool remote_control_running = false;
};

namespace surface {

SurfaceDetails score(SurfaceId id, Platform platform, const SurfaceInput& in, Language lang);

// Terminal, remote and desktop, in that order.
std::vector<Surface> summaries(Platform platform, const SurfaceInput& in, SurfaceId preferred, Language lang);

}  // namespace surface
}  // namespace vorlo
