#pragma once
// The command bridge: which names the page may call, the shell's own
// commands, and one blocking worker per accepted call.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/backend.hpp"
#include "shell/app_handle.hpp"

namespace vorlo::commands {

// A command's answer as the dispatcher builds it; written for the page in its
// own member order.
using Value = std::decay_t<decltype(std::declval<CallResult&>().value())>;

// Exactly (byte for byte) the name of a row of the page's command table.
bool is_known_method(std::string_view name);
// The name a call runs under: itself when known, else the name with its first
// "_" turned into "." when that is known (state_get → state.get); none for a
// refused call.
std::optional<std::string> accepted_name(std::string_view name);
// The shell's rejection of a refused call: "Command <name> not found".
std::string refusal_text(std::string_view name);

// The blocking handler: the shell commands here, every other name by the
// backend's dispatcher.
CallResult handle(AppHandle& app, std::string_view name, const nlohmann::json& args);

// Called once per call, from the worker: resolve (true) or reject (false).
using Responder = std::function<void(bool ok, const Value& value)>;

// Runs handle on a worker thread of its own; a handler that throws, or a
// worker that cannot start, rejects with {"code": "TASK_FAILED", "detail"}.
void run_command(std::shared_ptr<AppHandle> app, std::string name, nlohmann::json args, Responder respond);

// Takes the page's call when its name is accepted and starts it (returning
// at once); false for a refused call, which the caller rejects with
// refusal_text and which never reaches the backend.
bool invoke_handler(const std::shared_ptr<AppHandle>& app, std::string_view name, nlohmann::json args,
                    Responder respond);

}  // namespace vorlo::commands
