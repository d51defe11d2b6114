#pragma once
// How the app reads what the daemon sends and what it stored itself: the
// record readers of ipc/ (unknown keys skipped, no conversions, exact
// names), with a member named twice refused.
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/frames.hpp"
#include "ipc/records.hpp"
#include "ipc/state.hpp"
#include "os/deadline.hpp"

namespace vorlo::app_wire {

// One frame from the daemon; a repeated member fails as
// "json: duplicate field `k`".
Result<Frame, FrameError> read_frame(int fd, os::Deadline deadline);

// One JSON value from a file the app keeps ("duplicate field `k`", or the
// refusal's code and offset).
Result<nlohmann::json> parse_record(std::string_view text);

Result<State> read_state(const nlohmann::json& v);

// "zh-CN", and "en" or "en-US" for English; written back as "zh-CN" or "en".
Result<Language> read_language(const nlohmann::json& v);
nlohmann::json language_value(Language lang);

}  // namespace vorlo::app_wire
