#pragma once
// Reading the arguments of the page's commands that several commands share.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorlo::command_args {

// Nothing when args holds "confirm": true (exactly the JSON value true),
// otherwise the error value {"code": "CONFIRM_REQUIRED"}.
std::optional<nlohmann::json> require_confirm(const nlohmann::json& args);
// The allow window's minutes: a signed 64-bit integer clamped to 1..60;
// anything else, or nothing, gives 15.
std::int64_t allow_minutes(const nlohmann::json& args);

}  // namespace vorlo::command_args
