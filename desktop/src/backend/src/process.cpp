#include "backend/process.hpp"

#include <signal.h>

#include "os/deadline.hpp"
#include "os/spawn.hpp"

namespace vorlo::process {

Result<Output, Failure> run_checked(const Command& command, int* error_number) {
    os::SpawnSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    spec.env = command.env;
    spec.in = os::Stdio::null();
    spec.out = os::Stdio::pipe();
    spec.err = command.capture_stderr ? os::Stdio::pipe() : os::Stdio::null();
    spec.new_process_group = command.own_process_group;
    auto child = os::spawn(spec);
    if (!child) {
        if (error_number) *error_number = child.error().err;
        return unexpected(Failure::Start);
    }
    auto give_up = [&](Failure why, const os::Error& e) -> Result<Output, Failure> {
        if (why == Failure::Wait && error_number) *error_number = e.err;
        if (command.own_process_group) ::kill(-child->pid(), SIGKILL);
        child->kill_and_wait();
        return unexpected(why);
    };

    const auto deadline = os::Deadline::after(command.deadline);
    os::ChildOutput got;
    // Asked for the exit every poll interval, so a descendant still holding
    // the pipes open does not keep us waiting.
    if (auto talked = os::communicate(*child, {}, got, deadline, {}, command.poll); !talked)
        return give_up(talked.error().is_timeout() ? Failure::Timeout : Failure::Wait, talked.error());
    auto status = child->wait(deadline);
    if (!status) return give_up(status.error().is_timeout() ? Failure::Timeout : Failure::Wait, status.error());
    Output output;
    output.success = os::exited_ok(*status);
    output.wait_status = *status;
    output.out = std::move(got.out);
    output.err = std::move(got.err);
    return output;
}

std::optional<Output> run(const Command& command) {
    auto got = run_checked(command);
    if (!got) return std::nullopt;
    return std::move(*got);
}

}  // namespace vorlo::process
