#pragma once
// The system's appearance settings on the page: the two reduce flags as
// "shell:a11y" when they change, and the accent colour as CSS properties set
// again each time the window "main" gains the focus.
#include <optional>
#include <string>

#include "shell/app_handle.hpp"

namespace vorlo::a11y {

// The accent pair of colour components (clamped to 0..1); the fill is each
// accent byte times 0.8, halves rounded away from zero.
AccentPair accent_from_components(double red, double green, double blue);

// The page script that sets "--sys-accent" and "--sys-accent-fill".
std::string accent_script(const AccentPair& pair);

void emit_a11y(AppHandle& app, ReduceFlags flags);

// Stores the new flags, tells the page when they changed, and sets the
// accent properties again when there is an accent.
void focus_refresh(AppHandle& app);

}  // namespace vorlo::a11y
