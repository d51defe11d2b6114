#pragma once
// What a daemon that ended without its shutdown (killed, or its machine lost
// power) can leave, put right at the next start before anything is served.
#include "daemon-macos/core/core.hpp"

namespace vorlo::daemon {

// An engine the earlier daemon's supervisor left running (that daemon was
// killed) keeps the engine port from the next bring-up: it is stopped, under
// the engine's own lock, before anything is brought up.
void stop_left_engine(Core& core);

}  // namespace vorlo::daemon
