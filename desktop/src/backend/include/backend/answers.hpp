#pragma once
// The shape of the app's answers that report an outcome: {"ok": false,
// "error_code", "detail"} for a failure, and how a daemon result says it
// took what it was given.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/daemon_client.hpp"

namespace vorlo::answer {

// What a refused operation answers: {"ok": false, "error_code", "detail"}.
nlohmann::json failure(std::string_view code, nlohmann::json detail);
// What a failed daemon request answers: {"ok": false, "error_code" (the
// daemon's code, or "DAEMON_NOT_RUNNING" when it did not answer), "detail"}.
nlohmann::ordered_json daemon_failure(const DaemonError& error);
// Whether a daemon result says the daemon took it: an object whose `ok` is
// the boolean true.
bool result_ok(const nlohmann::json& result);
// The text, or null where there is none.
nlohmann::json optional_text_value(const std::optional<std::string>& text);

}  // namespace vorlo::answer
