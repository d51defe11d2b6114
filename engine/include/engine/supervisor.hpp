#pragma once
// The engine supervisor: one sing-box child per state folder, held under a
// lock file; the configuration goes in on standard input only, the child's
// error output lands redacted in a size-capped log, a dead child is restarted
// with exponential back-off, and a stop escalates from SIGTERM to SIGKILL.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exit/redact.hpp"
#include "engine/render.hpp"

namespace vorlo {

using Clock = std::chrono::steady_clock;

struct EngineSpec {
    std::filesystem::path sing_box;   // the engine program
    std::filesystem::path state_dir;  // working folder and "-D" of every child
    std::filesystem::path log_path;   // state_dir / "engine.log"
    std::filesystem::path lock_path;  // state_dir / "engine.lock"
    std::chrono::milliseconds port_wait{8000};
    std::chrono::milliseconds stop_grace{5000};
    std::chrono::milliseconds backoff_base{1000};
    std::chrono::milliseconds backoff_max{30000};
    std::chrono::milliseconds stable_run{60000};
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

// A failed start. Its display form is the code alone; `text` is read apart.
struct EngineError {
    std::string code;  // "ENGINE_ALREADY_RUNNING", "CONFIG_INVALID", "PORT_UNAVAILABLE",
                       // "ENGINE_START_FAILED" or "ENGINE_IO"
    std::optional<std::string> text;

    const std::string& display() const { return code; }
};

using EngineResult = Result<void, EngineError>;

namespace supervisor {

// An owned file descriptor, closed when released.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& o) noexcept : fd_(o.release()) {}
    OpenFile& operator=(OpenFile&& o) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static SocketAddress loopback_v4(std::uint16_t port);
    static SocketAddress loopback_v6(std::uint16_t port);
};

// A TCP connection to the address succeeds within 300 ms.
bool port_accepts(const SocketAddress& address);
// Neither 127.0.0.1 nor [::1] accepts at the port (500 ms each, IPv4 first).
bool port_refuses(std::uint16_t port);
// A listener can be bound on 127.0.0.1 and, meanwhile, on [::1] at the port.
bool port_bindable(std::uint16_t port);
// Opens for appending, creating with mode 0600, and narrows an existing file
// to 0600. The error is an errno value.
Result<OpenFile, int> open_private_append(const std::filesystem::path& path);
// "ENGINE_IO" with the short description of the error's kind.
EngineError io_err(int errno_value);
// "entity not found", "permission denied", … for an errno value.
std::string_view error_kind_text(int errno_value);
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int wait_status);
// The log pump's body: copies the child's error output line by line into the
// log, redacted, moving the log to ".1" once it passes 1 MiB.
void pump_log(OpenFile error_pipe, OpenFile log, std::filesystem::path log_path, Redactor redactor);

}  // namespace supervisor

class Engine {
public:
    explicit Engine(EngineSpec spec);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // Checks the configuration with the engine's checker and runs it; stops
    // any running child first, so it also restarts with a new configuration.
    EngineResult start(RenderedConfig config);
    // The current state, after reaping a child that has exited.
    EngineState poll();
    // Nothing when no restart is due; otherwise the start's result.
    std::optional<EngineResult> maybe_restart(Clock::time_point now);
    void stop();
    void block(BlockReason reason);
    EngineStatus status();
    void join_pump();

    EngineResult acquire_lock();
    EngineResult check_config(const RenderedConfig& config);
    void stop_child();

    const EngineSpec& spec() const { return spec_; }
    const EngineState& state() const { return state_; }
    std::uint32_t restarts() const { return restarts_; }
    std::chrono::milliseconds backoff() const { return backoff_; }
    std::optional<Clock::time_point> next_restart() const { return next_restart_; }
    const std::optional<RenderedConfig>& last_config() const { return last_config_; }
    std::uint16_t listen_port() const { return listen_port_; }

private:
    struct Child {
        pid_t pid = -1;
        supervisor::OpenFile stdin_pipe;
        supervisor::OpenFile stderr_pipe;
    };
public:
    struct Pump;

private:

    // Whether the child has exited; its wait status when it has. Nothing when
    // the question itself failed.
    std::optional<bool> child_exited(int* wait_status);

    EngineSpec spec_;
    std::optional<RenderedConfig> last_config_;
    std::optional<Child> child_;
    std::chrono::milliseconds backoff_;
    std::optional<Clock::time_point> next_restart_;
    std::optional<Clock::time_point> started_at_;
    EngineState state_;
    Pump* pump_ = nullptr;
    supervisor::OpenFile lock_;
    std::uint32_t restarts_ = 0;
    std::uint16_t listen_port_ = 0;
};

}  // namespace vorlo
