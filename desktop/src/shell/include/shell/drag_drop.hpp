#pragma once
// Drag and drop over the web view as the page hears it: one event whose
// payload is {type: "over"}, {type: "leave"} or {type: "drop", paths}. The
// web view keeps dropped file paths from the page, so the shell reads them
// from the drag itself and reports them here.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlo::drag_drop {

inline constexpr std::string_view kEvent = "shell:drag-drop";

inline nlohmann::json over() { return {{"type", "over"}}; }
inline nlohmann::json leave() { return {{"type", "leave"}}; }
inline nlohmann::json drop(const std::vector<std::string>& paths) { return {{"type", "drop"}, {"paths", paths}}; }

}  // namespace vorlo::drag_drop
