#pragma once
// The text that crosses between the page and the shell. The page's fixed IPC
// glue (ipc_glue_script, installed as window.__VORLO_IPC__) posts one JSON
// text per call to the message handler "vorlo":
//   {"id": n, "cmd": "state.get", "args": {...}}            a dotted command
//   {"id": n, "facility": "clipboard.read_text", "args": …}  a page facility
// and the shell answers by running, in the page,
//   window.__VORLO_IPC__._reply(n, ok, value);
//   window.__VORLO_IPC__._event("name", payload);
// Values are written as JSON in their own member order; bytes that are not
// UTF-8 become U+FFFD instead of failing the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlo::bridge {

// The name of the page's message handler.
inline constexpr std::string_view kHandlerName = "vorlo";

struct PageMessage {
    enum class Kind { Command, Facility };
    Kind kind = Kind::Command;
    std::int64_t id = 0;  // the page's call id, 1 .. 2^53-1
    std::string name;
    nlohmann::json args;  // absent in the text: null
};

// Nothing for text that is not such a message (the page's glue never sends
// one; anything else in the page is ignored).
std::optional<PageMessage> parse_message(std::string_view text);

// Any JSON value as text for a script: compact, invalid UTF-8 replaced.
template <class Json>
std::string value_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reply_script_with(std::int64_t id, bool ok, std::string_view value_json);
std::string event_script_with(std::string_view event, std::string_view payload_json);

template <class Json>
std::string reply_script(std::int64_t id, bool ok, const Json& value) {
    return reply_script_with(id, ok, value_text(value));
}
template <class Json>
std::string event_script(std::string_view event, const Json& payload) {
    return event_script_with(event, value_text(payload));
}

// The page's window.__VORLO_IPC__: invoke(cmd, args) → Promise, listen(event,
// handler) → id, unlisten(id), facilities.{readText, writeText, openFile,
// startDragging}; _reply and _event for the shell.
std::string_view ipc_glue_script();

}  // namespace vorlo::bridge
