#include "supervisor/left_engine.hpp"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/text.hpp"
#include "os/files.hpp"
#include "os/process_args.hpp"
#include "os/signals.hpp"

namespace vorlo::supervisor {

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 25ms;
// After SIGKILL: the system ends the process at once; this only bounds the
// wait for it.
constexpr auto kKillWait = 2s;
constexpr auto kSettle = 500ms;
constexpr auto kSettlePoll = 5ms;

std::vector<std::string> command_line(const EngineSpec& spec) {
    std::vector<std::string> argv{spec.sing_box.string()};
    for (auto& a : run_args(spec)) argv.push_back(std::move(a));
    return argv;
}

bool runs_as(pid_t pid, const std::vector<std::string>& argv) { return os::process_args(pid) == argv; }

// Until the process no longer runs as `argv` (ended, or a zombie nobody has
// reaped yet, which holds no port), or the time is up.
bool ended_within(pid_t pid, const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        if (!runs_as(pid, argv)) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Its command line goes when its memory is released, a moment before its
// descriptors (the engine port among them) are closed; the process itself
// goes once its new parent reaps it, which is at once. A zombie nobody reaps
// holds no port, hence the bound.
void settle(pid_t pid) {
    const auto until = Clock::now() + kSettle;
    while (Clock::now() < until) {
        if (!os::process_exists(pid)) return;
        std::this_thread::sleep_for(kSettlePoll);
    }
}

}  // namespace

std::vector<std::string> run_args(const EngineSpec& spec) {
    return {"run", "-c", "stdin", "--disable-color", "-D", spec.state_dir.string()};
}

// Replaced whole, so a kill never leaves a cut record; a link at the path is
// replaced, not followed. A failed write only loses the clean-up of a left
// engine, never the start.
void note_child(const EngineSpec& spec, pid_t pid) {
    (void)os::write_file_atomic(spec.pid_path, std::to_string(pid) + "\n", 0600);
}

void forget_child(const EngineSpec& spec) { (void)os::remove_file(spec.pid_path); }

std::optional<pid_t> stop_left_engine(const EngineSpec& spec) {
    auto text = os::read_file(spec.pid_path, 64, os::ReadOptions{.follow_link = false});
    if (!text) return std::nullopt;
    forget_child(spec);
    const auto pid = text::parse_unsigned(text::trim_ascii(*text), 0x7fffffff);
    if (!pid || *pid < 2 || static_cast<pid_t>(*pid) == ::getpid()) return std::nullopt;
    const auto left = static_cast<pid_t>(*pid);
    const auto argv = command_line(spec);
    if (!runs_as(left, argv)) return std::nullopt;
    (void)os::signal_process(left, SIGTERM);
    if (!ended_within(left, argv, spec.stop_grace)) {
        (void)os::signal_process(left, SIGKILL);
        (void)ended_within(left, argv, kKillWait);
    }
    settle(left);
    return left;
}

}  // namespace vorlo::supervisor
