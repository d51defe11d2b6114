#pragma once
// The engine supervisor: one sing-box child per state folder, held under a
// lock file; the configuration goes in on standard input only, the child's
// error output lands redacted in a size-capped log, a dead child is restarted
// with exponential back-off, and a stop escalates from SIGTERM to SIGKILL.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "engine/render.hpp"
#include "os/fd.hpp"
#include "os/spawn.hpp"

namespace vorlo {

using Clock = std::chrono::steady_clock;

// How a dead engine is restarted: after `base`, then after twice the wait of
// the time before, up to `max`; a child that ran for `stable_run` brings the
// wait back to `base`.
struct EngineBackoff {
    std::chrono::milliseconds base{1000};
    std::chrono::milliseconds max{30000};
    std::chrono::milliseconds stable_run{60000};
};

struct EngineSpec {
    std::filesystem::path sing_box;   // the engine program
    std::filesystem::path state_dir;  // working folder and "-D" of every child
    std::filesystem::path log_path;   // state_dir / "engine.log"
    std::filesystem::path lock_path;  // state_dir / "engine.lock"
    std::filesystem::path pid_path;   // state_dir / "engine.pid": the running child
    std::chrono::milliseconds port_wait{8000};
    std::chrono::milliseconds stop_grace{5000};
    EngineBackoff backoff;
    // How long the configuration checker may run before it is killed and
    // counted as a checker that could not run.
    std::chrono::milliseconds check_wait{10000};

    static EngineSpec make(std::filesystem::path program, std::filesystem::path state_dir);
};

enum class BlockReason { EngineCrashed, UpstreamUnreachable, AuthRejected, ConfigInvalid };
// "engine_crashed", "upstream_unreachable", "auth_rejected", "config_invalid".
std::string_view block_reason_name(BlockReason reason);

struct EngineState {
    enum class Kind { Stopped, Running, Blocked };
    Kind kind = Kind::Stopped;
    std::uint32_t pid = 0;                          // Running only
    BlockReason reason = BlockReason::EngineCrashed;  // Blocked only

    static EngineState stopped() { return {}; }
    static EngineState running(std::uint32_t pid) { return {Kind::Running, pid, BlockReason::EngineCrashed}; }
    static EngineState blocked(BlockReason r) { return {Kind::Blocked, 0, r}; }

    bool is_running() const { return kind == Kind::Running; }
    bool is_blocked(BlockReason r) const { return kind == Kind::Blocked && reason == r; }
    // {"state": "stopped"}, {"pid": 4711, "state": "running"} or
    // {"reason": "config_invalid", "state": "blocked"}.
    nlohmann::json to_json() const;

    bool operator==(const EngineState& o) const {
        return kind == o.kind && (kind != Kind::Running || pid == o.pid) && (kind != Kind::Blocked || reason == o.reason);
    }
};

// The snapshot behind the daemon's engine status file.
struct EngineStatus {
    EngineState state;
    std::uint16_t listen_port = 0;
    bool port_refuses = false;
    std::uint32_t restarts = 0;
    std::optional<std::int64_t> next_restart_in_ms;
    std::optional<std::string> mode;
    std::optional<std::string> error_code;
    bool broker_healthy = false;

    // Every key present, absent values as null, keys sorted.
    nlohmann::json to_json() const;
};

// A failed start is a Fail with one of the codes "ENGINE_ALREADY_RUNNING",
// "PORT_UNAVAILABLE" (no text), "CONFIG_INVALID", "ENGINE_START_FAILED" or
// "ENGINE_IO" (with a text). The daemon reports the code, and ": " and the
// text where there is one: the Fail's display.
using EngineResult = Result<void, Fail>;

namespace supervisor {

// A listener can be bound on 127.0.0.1 and, meanwhile, on [::1] at the port.
// Address reuse is on, so connections of an earlier engine still closing do
// not make the port look busy. The installer chooses the engine port with it.
bool port_bindable(std::uint16_t port);

}  // namespace supervisor

class Engine {
public:
    explicit Engine(EngineSpec spec);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // Takes the state folder's lock (held from then on, as start() takes
    // it), first stopping a child that an earlier supervisor, killed, left
    // running there: its pid when there was one. Fails as start() does when
    // the lock is busy or cannot be taken.
    Result<std::optional<std::uint32_t>, Fail> claim();

    // Checks the configuration with the engine's checker and runs it; stops
    // any running child first, so it also restarts with a new configuration.
    EngineResult start(RenderedConfig config);
    // The current state, after reaping a child that has exited.
    EngineState poll();
    // Nothing when no restart is due; otherwise the start's result.
    std::optional<EngineResult> maybe_restart(Clock::time_point now);
    void stop();
    void block(BlockReason reason);
    // A running child that no longer answers is no better than a dead one:
    // it is killed and counted as a crash, so the restart follows after the
    // back-off as for a child that exited. Nothing when none runs.
    void restart_later();
    EngineStatus status();
    void join_pump();

    const EngineSpec& spec() const { return spec_; }
    const EngineState& state() const { return state_; }
    std::uint32_t restarts() const { return restarts_; }
    std::chrono::milliseconds backoff() const { return backoff_; }
    std::optional<Clock::time_point> next_restart() const { return next_restart_; }
    const std::optional<RenderedConfig>& last_config() const { return last_config_; }
    std::uint16_t listen_port() const { return listen_port_; }

private:
    struct Pump;

    EngineResult acquire_lock();
    // Blocked as crashed, the next restart after the back-off.
    void note_crash();
    std::optional<std::uint32_t> left_stopped_;  // by the first acquire_lock
    void stop_child();
    // Whether the child has exited (reaping it); its wait status when it has.
    // Nothing when the question itself failed.
    std::optional<bool> child_exited(int* wait_status);

    EngineSpec spec_;
    std::optional<RenderedConfig> last_config_;
    std::optional<os::Child> child_;
    std::chrono::milliseconds backoff_;
    std::optional<Clock::time_point> next_restart_;
    std::optional<Clock::time_point> started_at_;
    EngineState state_;
    Pump* pump_ = nullptr;
    os::Fd lock_;
    std::uint32_t restarts_ = 0;
    std::uint16_t listen_port_ = 0;
};

}  // namespace vorlo
