#pragma once
// The check-up's judgement: five rows, their lines and repairs, and the
// summary, from a filled input. Pure; it always succeeds.
#include "core/health_input.hpp"
#include "core/health_report.hpp"

namespace vorlo::health {

HealthOutcome evaluate(const HealthInput& in);

}  // namespace vorlo::health
