/*
 * Lays out the files of an engine's state folder and turns the engine's state into JSON. The
 * status starts from the state's own object and adds its fields beside "state".
 */
#include "engine/supervisor.hpp"

namespace vorlo {

EngineSpec EngineSpec::make(std::filesystem::path program, std::filesystem::path state_dir) {
    EngineSpec spec;
    spec.sing_box = std::move(program);
    spec.log_path = state_dir / "engine.log";
    spec.lock_path = state_dir / "engine.lock";
    spec.pid_path = state_dir / "engine.pid";
    // Moved last, because the three paths above are still built from it.
    spec.state_dir = std::move(state_dir);
    return spec;
}

std::string_view block_reason_name(BlockReason reason) {
    switch (reason) {
        case BlockReason::EngineCrashed: return "engine_crashed";
        case BlockReason::UpstreamUnreachable: return "upstream_unreachable";
        case BlockReason::AuthRejected: return "auth_rejected";
        case BlockReason::ConfigInvalid: return "config_invalid";
    }
    // Reached only by a value outside the enumeration; without a default case the compiler can
    // warn when a new reason is not handled.
    return "engine_crashed";
}

nlohmann::json EngineState::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    switch (kind) {
        case Kind::Stopped: j["state"] = "stopped"; break;
        case Kind::Running:
            j["state"] = "running";
            // "pid" exists only while running and "reason" only while blocked, so readers look at
            // "state" first.
            j["pid"] = pid;
            break;
        case Kind::Blocked:
            j["state"] = "blocked";
            j["reason"] = block_reason_name(reason);
            break;
    }
    return j;
}

nlohmann::json EngineStatus::to_json() const {
    nlohmann::json j = state.to_json();
    j["listen_port"] = listen_port;
    j["port_refuses"] = port_refuses;
    j["restarts"] = restarts;
    // An unset value is written as null, so the key is there either way.
    j["next_restart_in_ms"] = next_restart_in_ms ? nlohmann::json(*next_restart_in_ms) : nlohmann::json();
    j["mode"] = mode ? nlohmann::json(*mode) : nlohmann::json();
    j["error_code"] = error_code ? nlohmann::json(*error_code) : nlohmann::json();
    j["broker_healthy"] = broker_healthy;
    return j;
}

}  // namespace vorlo
