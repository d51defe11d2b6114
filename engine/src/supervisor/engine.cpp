/*
 * Runs one engine child at a time and keeps the state that callers read. start() takes the folder
 * lock, stops the former child, tests the port and the configuration, spawns, writes the
 * configuration to the child's input and waits until both loopback addresses accept. After that an
 * exit is noticed only when poll() is called; it books a crash with a back-off, and
 * maybe_restart() starts the last configuration again once that time has come. Whichever way a
 * child is dropped, its pid record goes too and the pump thread is joined.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/supervisor.hpp"
#include "os/io.hpp"
#include "os/log_file.hpp"
#include "supervisor/check.hpp"
#include "supervisor/child.hpp"
#include "supervisor/files.hpp"
#include "supervisor/left_engine.hpp"
#include "supervisor/log_pump.hpp"
#include "supervisor/ports.hpp"

namespace vorlo {

namespace {

// Pauses between checks of a child that should soon listen: a millisecond at
// first, doubling to a few, so a quick child costs next to nothing and a slow
// one no busy loop.
class CheckPause {
public:
    void operator()() {
        std::this_thread::sleep_for(step_);
        // The pauses run 1, 2, 4, 5, 5 ms: doubling 4 gives 8, which the cap cuts to 5.
        step_ = std::min(step_ * 2, std::chrono::milliseconds(5));
    }

private:
    std::chrono::milliseconds step_{1};
};

}  // namespace

// Owned through the plain pointer pump_; join_pump() joins before it deletes, because destroying a
// thread that is still joinable ends the program.
struct Engine::Pump {
    std::thread thread;
};

Engine::Engine(EngineSpec spec) : spec_(std::move(spec)), backoff_(spec_.backoff.base) {}

Engine::~Engine() { stop_child(); }

EngineResult Engine::acquire_lock() {
    // The lock is kept once taken, so later calls end here and the search for a left child runs
    // only once.
    if (lock_) return {};
    auto locked = os::lock_file(spec_.lock_path, 0600);
    if (!locked) {
        if (locked.error().err == EWOULDBLOCK) return unexpected(Fail("ENGINE_ALREADY_RUNNING", ""));
        return unexpected(supervisor::io_err(locked.error()));
    }
    os::Fd file = std::move(*locked);
    // Emptied first: writing pid 87 over an old 1234 would otherwise leave a stray 4 behind the
    // new line.
    if (ftruncate(file.get(), 0) != 0) return unexpected(supervisor::io_err(errno));
    std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(file.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return unexpected(supervisor::io_err(errno ? errno : EIO));
    // Stored only after the pid is written; on a failure above lock_ stays empty and the next call
    // tries again.
    lock_ = std::move(file);
    // Ours alone now: a child recorded here was left by a supervisor that
    // died without stopping it, and would keep the port from the next one.
    if (auto left = supervisor::stop_left_engine(spec_)) left_stopped_ = static_cast<std::uint32_t>(*left);
    return {};
}

// Takes the lock without starting an engine and tells which left child was stopped for it, if
// there was one.
Result<std::optional<std::uint32_t>, Fail> Engine::claim() {
    VORLO_TRY_VOID(acquire_lock());
    return left_stopped_;
}

// True when there is no child or it has just been reaped, false while it runs, nullopt when the
// wait itself failed. The status is written only when a child was reaped by this call.
std::optional<bool> Engine::child_exited(int* wait_status) {
    if (!child_) return true;
    auto r = child_->try_wait();
    if (!r) return std::nullopt;
    if (!*r) return false;
    if (wait_status) *wait_status = **r;
    return true;
}

// The pump returns at the end of the child's error output, so this blocks for as long as a child
// keeps that pipe open: end the child first. A second call finds no pump and does nothing.
void Engine::join_pump() {
    Pump* pump = std::exchange(pump_, nullptr);
    if (!pump) return;
    pump->thread.join();
    delete pump;
}

void Engine::stop_child() {
    if (child_) {
        std::optional<bool> exited = child_exited(nullptr);
        os::Child child = std::move(*child_);
        child_.reset();
        // Only a child known to be running is asked to stop; one already reaped has no process
        // left, and its pid may belong to another by now.
        if (exited == false) (void)child.terminate(spec_.stop_grace);
        supervisor::forget_child(spec_);
    }
    join_pump();
}

EngineResult Engine::start(RenderedConfig config) {
    VORLO_TRY_VOID(acquire_lock());

    // The old child holds the port, so it has to go before the port is tested below.
    stop_child();
    // The old child is gone now: whatever fails below, "running" with its
    // pid would be a lie.
    if (state_.is_running()) state_ = EngineState::blocked(BlockReason::EngineCrashed);

    listen_port_ = config.port;
    // Kept before the steps that can fail, because maybe_restart() starts from this copy.
    last_config_ = config;

    auto opened = os::open_private_append(spec_.log_path);
    if (!opened) return unexpected(supervisor::io_err(opened.error()));
    os::Fd log = std::move(*opened);

    if (!supervisor::port_bindable(listen_port_)) {
        state_ = EngineState::blocked(BlockReason::EngineCrashed);
        return unexpected(Fail("PORT_UNAVAILABLE", ""));
    }

    if (auto checked = supervisor::check_config(spec_, config); !checked) {
        if (checked.error().code == "CONFIG_INVALID") {
            // maybe_restart() acts on EngineCrashed alone, so a refused configuration is not tried
            // again by itself.
            state_ = EngineState::blocked(BlockReason::ConfigInvalid);
            std::string line = "vastel-engine: configuration refused by sing-box check: " + checked.error().text + "\n";
            (void)os::write_all(log.get(), line);
        } else {
            // The checker never ran: nothing was refused, so let the
            // back-off try again.
            state_ = EngineState::blocked(BlockReason::EngineCrashed);
        }
        return checked;
    }

    auto spawned = supervisor::spawn_engine(spec_, supervisor::run_args(spec_));
    if (!spawned) return unexpected(supervisor::io_err(spawned.error()));
    // Recorded before the waits below, so a supervisor killed during them still leaves a pid for
    // the next one to find.
    supervisor::note_child(spec_, spawned->pid());
    // Bounded like the wait for the port: a child that never reads its input
    // must not hold the caller.
    bool written = os::write_all(spawned->stdin_pipe.get(), config.json, os::Deadline::after(spec_.port_wait)).ok();
    // Closing the pipe marks the end of the configuration, which run_args() has the child read
    // from its input.
    spawned->stdin_pipe.reset();

    os::Fd error_pipe = std::move(spawned->stderr_pipe);
    // From here on stop_child() covers the child, and the failures below can clean up through it.
    child_ = std::move(*spawned);
    started_at_ = Clock::now();
    try {
        pump_ = new Pump{std::thread(&supervisor::pump_log, std::move(error_pipe), std::move(log), spec_.log_path,
                                     supervisor::engine_redactor(config.secrets))};
    } catch (const std::system_error& e) {
        // Nobody would read the child's error output: do not keep it.
        stop_child();
        state_ = EngineState::blocked(BlockReason::EngineCrashed);
        return unexpected(supervisor::io_err(e.code().value()));
    }

    // Judged only now, with the child and its pump in place, so that what the child wrote before
    // failing still reaches the log.
    if (!written) {
        stop_child();
        state_ = EngineState::blocked(BlockReason::EngineCrashed);
        return unexpected(Fail("ENGINE_START_FAILED", "configuration could not be written to sing-box"));
    }

    auto deadline = Clock::now() + spec_.port_wait;
    CheckPause pause;
    for (;;) {
        int status = 0;
        // The exit is tested before the port, since another process could answer there after the
        // child has died. A failed wait is no exit: the loop goes on until the deadline.
        if (child_exited(&status) == true) {
            child_.reset();
            supervisor::forget_child(spec_);
            join_pump();
            state_ = EngineState::blocked(BlockReason::EngineCrashed);
            return unexpected(
                Fail("ENGINE_START_FAILED", "sing-box exited during start (" + os::wait_status_text(status) + ")"));
        }
        if (supervisor::port_accepts(os::SocketAddress::loopback_v4(listen_port_)) &&
            supervisor::port_accepts(os::SocketAddress::loopback_v6(listen_port_))) {
            state_ = EngineState::running(static_cast<std::uint32_t>(child_->pid()));
            // restarts_ is not reset: a crash soon after this start goes on doubling the back-off.
            next_restart_.reset();
            return {};
        }
        // Comes after the port test, so even a port_wait of zero gives the port one try.
        if (Clock::now() >= deadline) {
            stop_child();
            state_ = EngineState::blocked(BlockReason::EngineCrashed);
            return unexpected(Fail("ENGINE_START_FAILED", "local port did not open in time"));
        }
        pause();
    }
}

EngineState Engine::poll() {
    if (!child_) return state_;
    std::optional<bool> exited = child_exited(nullptr);
    // Only a confirmed exit counts as a crash; when the wait fails, the former state stays.
    if (exited != true) return state_;
    child_.reset();
    supervisor::forget_child(spec_);
    join_pump();
    note_crash();
    return state_;
}

// The first crash, and one after a run of at least stable_run, waits the base time; others double
// it up to the maximum. With a base of 1 s and a maximum of 5 s, quick crashes wait 1, 2, 4, 5 and
// 5 s.
void Engine::note_crash() {
    auto now = Clock::now();
    bool stable = started_at_ ? now - *started_at_ >= spec_.backoff.stable_run : spec_.backoff.stable_run.count() == 0;
    if (restarts_ == 0 || stable)
        backoff_ = spec_.backoff.base;
    else
        backoff_ = std::min(backoff_ * 2, spec_.backoff.max);
    ++restarts_;
    next_restart_ = now + backoff_;
    state_ = EngineState::blocked(BlockReason::EngineCrashed);
}

void Engine::restart_later() {
    if (!state_.is_running()) return;
    // A child that stopped answering is not asked to stop: waiting out its
    // grace would hold the caller as long again.
    if (child_) child_->kill(SIGKILL);
    stop_child();
    note_crash();
}

// nullopt means that no restart was due; a restart that was tried and failed comes back as a
// result holding its error.
std::optional<EngineResult> Engine::maybe_restart(Clock::time_point now) {
    if (!state_.is_blocked(BlockReason::EngineCrashed) || !next_restart_ || *next_restart_ > now || !last_config_)
        return std::nullopt;
    RenderedConfig again = *last_config_;
    EngineResult result = start(std::move(again));
    if (!result) {
        // A failed start() leaves the old, already passed time in next_restart_, so without a new
        // one the next call would try again at once. Failed tries lengthen the back-off but do not
        // count in restarts_.
        backoff_ = std::min(backoff_ * 2, spec_.backoff.max);
        next_restart_ = Clock::now() + backoff_;
    }
    return result;
}

void Engine::stop() {
    stop_child();
    next_restart_.reset();
    state_ = EngineState::stopped();
}

void Engine::block(BlockReason reason) {
    stop_child();
    // With no restart time set, the engine stays down, whatever the reason, until start() is
    // called.
    next_restart_.reset();
    state_ = EngineState::blocked(reason);
}

EngineStatus Engine::status() {
    EngineStatus s;
    s.state = state_;
    s.listen_port = listen_port_;
    // Port 0 means there is nothing to test. Otherwise this connects, and may hold the caller for
    // about a second when neither address answers.
    s.port_refuses = listen_port_ != 0 && supervisor::port_refuses(listen_port_);
    s.restarts = restarts_;
    if (next_restart_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next_restart_ - Clock::now());
        // A restart that is overdue shows as 0, not as a negative time.
        s.next_restart_in_ms = std::max<std::int64_t>(0, left.count());
    }
    if (last_config_) s.mode = last_config_->mode.as_string();
    if (state_.is_blocked(BlockReason::UpstreamUnreachable)) s.error_code = "PROXY_UNREACHABLE";
    if (state_.is_blocked(BlockReason::AuthRejected)) s.error_code = "PROXY_AUTH_REJECTED";
    s.broker_healthy = state_.is_running();
    return s;
}

}  // namespace vorlo
