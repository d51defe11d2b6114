#pragma once
// The exit commands the app answers itself: it checks an exit, then hands it
// to the daemon, or stages it while no installed daemon answers; it looks
// for key files; and it asks the daemon to bring the exit up again.
#include <nlohmann/json.hpp>

#include "backend/real_backend.hpp"

namespace vorlo::exit_cmd {

CallResult set_proxy(RealBackend& b, const nlohmann::json& args);
CallResult import_key(RealBackend& b, const nlohmann::json& args);
CallResult detect_files(RealBackend& b, const nlohmann::json& args);
CallResult reconnect(RealBackend& b, const nlohmann::json& args);

}  // namespace vorlo::exit_cmd
