#pragma once
// The configuration check: the engine's own checker reads the configuration
// before any run, and its refusal becomes the "CONFIG_INVALID" text.
#include "engine/render.hpp"
#include "engine/supervisor.hpp"

namespace vorlo::supervisor {

// Success when the checker exits with 0; "CONFIG_INVALID" with the refusal
// text when it refuses; "ENGINE_IO" when it could not run, could not be
// waited for, or did not end within the spec's check wait (it is killed then).
EngineResult check_config(const EngineSpec& spec, const RenderedConfig& config);

}  // namespace vorlo::supervisor
