#pragma once
// The one way to start a child process. The child gets exactly the given
// environment, only the standard streams (every other descriptor is closed in
// it, whatever its close-on-exec flag), an empty signal mask and the default
// action for every signal. The program is run as given, never searched for.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "os/deadline.hpp"
#include "os/error.hpp"
#include "os/fd.hpp"

namespace vorlo::os {

// What one of the child's standard streams is.
struct Stdio {
    enum class Kind { Null, Pipe, Inherit, Fd };
    Kind kind = Kind::Null;
    int fd = -1;  // Kind::Fd only: a descriptor of the caller's, above 2

    static Stdio null() { return {}; }                          // /dev/null
    static Stdio pipe() { return {Kind::Pipe, -1}; }            // a pipe to the caller
    static Stdio inherit() { return {Kind::Inherit, -1}; }      // the caller's own stream
    static Stdio from(int descriptor) { return {Kind::Fd, descriptor}; }  // a copy of it
};

struct SpawnSpec {
    std::filesystem::path program;       // run as given, not searched along PATH
    std::vector<std::string> args;       // after argv[0], which is `program`
    std::vector<std::string> env;        // the child's whole environment, "NAME=value"
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::null();
    Stdio out = Stdio::null();
    Stdio err = Stdio::null();
    bool new_process_group = false;      // the child leads a process group of its own
};

// A started child. A child still unreaped when its handle goes is killed
// (SIGKILL) and reaped, so none is left behind as a zombie.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The wait status once reaped.
    std::optional<int> status() const { return status_; }

    // The caller's ends of the pipes asked for (Stdio::pipe); empty otherwise.
    Fd stdin_pipe;   // write end
    Fd stdout_pipe;  // read end
    Fd stderr_pipe;  // read end

    // The wait status once the child exited (reaping it), nothing while it runs.
    Result<std::optional<int>, Fail> try_wait();
    // Waits for the exit: the wait status, or ETIMEDOUT while the child still
    // runs at the deadline. Checks every few milliseconds.
    Result<int, Fail> wait(Deadline deadline = Deadline::never());
    // Sends the signal unless the child is already reaped (its pid may then
    // belong to another process).
    void kill(int signal);
    // SIGKILL and reap; the wait status (0 when it cannot be had).
    int kill_and_wait();
    // Asks the child to end (SIGTERM) and gives it `grace` to clean up, then
    // SIGKILL; always reaps. The wait status (0 when it cannot be had).
    int terminate(std::chrono::milliseconds grace);
    // Lets the child go on without this handle: it is neither killed nor
    // reaped here and may outlive this process. Its pid, or -1 when there
    // was none or it was reaped already.
    pid_t release();

private:
    friend Result<Child, Fail> spawn(const SpawnSpec& spec);

    pid_t pid_ = -1;
    std::optional<int> status_;
    bool reaped_ = false;  // waited for, or found gone: its pid is no longer ours
};

Result<Child, Fail> spawn(const SpawnSpec& spec);

// This process's own environment as "NAME=value" entries, for a child that
// is meant to inherit it.
std::vector<std::string> current_environment();

// What a child wrote on its output pipes.
struct ChildOutput {
    std::string out;
    std::string err;
    bool out_cut = false;  // more than its cap arrived: the rest was read and dropped
    bool err_cut = false;
};

struct OutputCaps {
    std::size_t out = SIZE_MAX;
    std::size_t err = SIZE_MAX;
};

// Writes `input` into the child's input pipe (closing it once written) while
// reading its output pipes to their end, so neither side can block the other
// on a full pipe; pipes the child was not given are skipped. A failed write
// (the child closed its input) only ends the input, a failed read ends that
// output; each pipe is closed once done with. Fails with ETIMEDOUT when the
// pipes are not done by the deadline, with what arrived kept in `got`.
// With `exit_check`, the child's exit is asked that often as well, and once
// it has exited the pipes are read for what they hold and closed: a
// descendant that keeps them open does not keep the caller waiting.
Result<void, Fail> communicate(Child& child, std::string_view input, ChildOutput& got,
                                Deadline deadline = Deadline::never(), OutputCaps caps = {},
                                std::optional<std::chrono::milliseconds> exit_check = std::nullopt);

// Whether a wait status is a normal exit with status 0.
bool exited_ok(int wait_status);
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string wait_status_text(int wait_status);

}  // namespace vorlo::os
