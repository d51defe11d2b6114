#include "backend/process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "os/deadline.hpp"
#include "os/fd.hpp"
#include "os/spawn.hpp"

namespace vorlo::process {

namespace {

// Reads what the pipe holds now. False once the pipe is finished with (end
// of stream or a read error), so it is closed and no longer polled.
bool drain(os::Fd& fd, std::string& into) {
    std::array<char, 65536> buf;
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n > 0) {
            into.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

}  // namespace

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

    os::Fd* pipes[] = {&child->stdout_pipe, &child->stderr_pipe};
    Output output;
    std::string* sinks[] = {&output.out, &output.err};
    for (auto* p : pipes) {
        if (p->valid() && !os::set_nonblocking(p->get())) p->reset();
    }
    auto drain_all = [&] {
        for (std::size_t i = 0; i < 2; ++i) {
            if (pipes[i]->valid()) drain(*pipes[i], *sinks[i]);
        }
    };

    const auto start = os::Deadline::Clock::now();
    for (;;) {
        auto status = child->try_wait();
        if (!status) {
            if (error_number) *error_number = status.error().err;
            if (command.own_process_group) ::kill(-child->pid(), SIGKILL);
            child->kill_and_wait();
            return unexpected(Failure::Wait);
        }
        if (*status) {
            // Whatever is left in the pipes; a descendant still holding them
            // open does not keep us waiting.
            drain_all();
            output.success = os::exited_ok(**status);
            output.wait_status = **status;
            return output;
        }
        if (os::Deadline::Clock::now() - start > command.deadline) {
            if (command.own_process_group) ::kill(-child->pid(), SIGKILL);
            child->kill_and_wait();
            return unexpected(Failure::Timeout);
        }
        // Sleep one poll interval, waking early to empty a pipe.
        pollfd fds[2];
        nfds_t n = 0;
        for (auto* p : pipes) {
            if (p->valid()) fds[n++] = pollfd{p->get(), POLLIN, 0};
        }
        if (n == 0) {
            ::usleep(static_cast<useconds_t>(command.poll.count() * 1000));
        } else if (::poll(fds, n, static_cast<int>(command.poll.count())) > 0) {
            drain_all();
        }
    }
}

std::optional<Output> run(const Command& command) {
    auto got = run_checked(command);
    if (!got) return std::nullopt;
    return std::move(*got);
}

}  // namespace vorlo::process
