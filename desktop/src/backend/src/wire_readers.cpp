/*
 * Reads what the app receives or has stored as JSON: frames from a descriptor, record texts, and
 * the state and language values in them. Repeated keys are refused in frames and records alike, so
 * no field can have two meanings.
 */
#include "backend/wire_readers.hpp"

#include "ipc/strict_json.hpp"

namespace vorlo::app_wire {

using nlohmann::json;

// The app's own records are flat; anything deeper is not one of them.
constexpr strict_json::Limits kRecordLimits{.max_depth = 8, .repeated_keys = false};

Result<Frame, FrameError> read_frame(int fd, os::Deadline deadline) {
    return rpc::read_frame(fd, deadline, rpc::RepeatedKeys::Refuse);
}

Result<json> parse_record(std::string_view text) {
    auto v = strict_json::parse(text, kRecordLimits);
    if (!v) return err(strict_json::reader_message(v.error()));
    return std::move(*v);
}

Result<State> read_state(const json& v) { return State::from_value(v); }

Result<Language> read_language(const json& v) {
    // Checked first, because get_ref on another type would throw.
    if (!v.is_string()) return err("invalid type: expected a language name");
    auto lang = language::from_name(v.get_ref<const std::string&>());
    if (!lang) return err("unknown variant `" + v.get<std::string>() + "`");
    return *lang;
}

json language_value(Language lang) { return json(std::string(language::name(lang))); }

}  // namespace vorlo::app_wire
