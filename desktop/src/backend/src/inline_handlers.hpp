/*
 * Handlers that answer interface commands through daemon calls or local data; protection changes
 * that pass their refusal checks emit newly fetched state before returning.
 */
#pragma once
// The commands the dispatcher answers itself, each with the arguments object
// (never another JSON type).
#include <nlohmann/json.hpp>

#include "backend/real_backend.hpp"

namespace vorlo::inline_cmd {

CallResult state_get(RealBackend& b, const nlohmann::json& args);
// A failed daemon call also gives an empty array, so callers cannot tell it from no routes.
CallResult exit_list_routes(RealBackend& b, const nlohmann::json& args);
CallResult exit_test(RealBackend& b, const nlohmann::json& args);
CallResult protect_off(RealBackend& b, const nlohmann::json& args);
CallResult protect_allow_temp(RealBackend& b, const nlohmann::json& args);
CallResult protect_resume(RealBackend& b, const nlohmann::json& args);
CallResult claude_relaunch(RealBackend& b, const nlohmann::json& args);
CallResult update_install(RealBackend& b, const nlohmann::json& args);
CallResult update_check(RealBackend& b, const nlohmann::json& args);
CallResult surface_select(RealBackend& b, const nlohmann::json& args);
// When the daemon call fails, the surface is scored locally from default facts, so the caller
// still gets a record.
CallResult surface_details(RealBackend& b, const nlohmann::json& args);
CallResult tree_get(RealBackend& b, const nlohmann::json& args);

}  // namespace vorlo::inline_cmd
