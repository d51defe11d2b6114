#pragma once
// A managed-preferences property list as the JSON value the settings code reads.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlo::managed {

// An XML or binary property list as JSON; nothing when it does not parse or
// cannot be converted.
std::optional<nlohmann::json> plist_settings_to_json(std::string_view bytes);

}  // namespace vorlo::managed
