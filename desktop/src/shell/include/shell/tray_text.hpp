#pragma once
// What the tray shows, read from the backend's state object: the state its
// image shows, the status word, the exit line, the tooltip and the countdown
// of a pause.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlo::tray {

using TimePoint = std::chrono::system_clock::time_point;

// The state's light; "off" when missing or not text.
std::string light_of(const nlohmann::json& state);
// Blocked while no daemon answers: what the firewall does is unknown, and
// the tray offers the state's repair instead of a pause.
bool service_silent(const nlohmann::json& state);

// An RFC 3339 date-time ("T", "t" or a blank between date and time, optional
// fraction, "Z" or an offset) as whole seconds since the epoch, the fraction
// dropped; none when it does not parse.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Whole seconds from now to temp_allow_until, negative once past; 0 when it
// is missing or invalid.
std::int64_t seconds_left(const nlohmann::json& state, TimePoint now);

// "MM:SS", each at least two digits, minutes unbounded; below 1 is "00:00".
std::string countdown_text(std::int64_t seconds);

// What the image shows of the state: the light, but "silent" while no daemon
// answers and "working" for a light whose reason has the app at work (the
// window's "Working"), so that no image claims what the state does not say.
std::string icon_state(const nlohmann::json& state);

// The state's word as the window shows it: the countdown of a pause, else
// the state's headline, else the light's own word.
std::string status_word(std::string_view lang, const nlohmann::json& state, TimePoint now);
std::string exit_line(std::string_view lang, const nlohmann::json& state);
std::string tooltip(std::string_view lang, const nlohmann::json& state, TimePoint now);
// What the tray tells of a repair's answer (a rejection's object too): the
// daemon answering again with the state's word, a row repaired, or the
// failure's text (its detail's own where there is one).
std::string repair_answer_text(std::string_view lang, const nlohmann::json& answer, const nlohmann::json& state,
                               TimePoint now);

}  // namespace vorlo::tray
