#pragma once
// The invariants every engine configuration must hold before it may run:
// loopback-only mixed inbounds on one port, no system proxy, no outbound that
// leaves directly or drops traffic, WireGuard endpoints off the system's
// interfaces, everything routed to "vastel-upstream" after sniffing, and no
// field that overrides destinations or switches off certificate checks.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vorlo::render {

// Success, or the code of the first rule that fails ("CONFIG_INVARIANT_...").
Result<void> audit(const nlohmann::json& document);

// Depth first: for an object, each entry in ascending key order is reported
// to the visitor and then walked into; an array's elements are walked in
// order; any other value ends the branch.
void walk_keys(const nlohmann::json& value,
               const std::function<void(std::string_view key, const nlohmann::json& value)>& visitor);

}  // namespace vorlo::render
