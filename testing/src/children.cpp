#include "testing/children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <string_view>

#include "os/fd.hpp"
#include "os/io.hpp"

namespace vorlo::testing {

using namespace std::chrono_literals;

namespace {

os::SpawnSpec spec_of(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    os::SpawnSpec spec;
    if (!argv.empty()) {
        spec.program = argv[0];
        spec.args.assign(argv.begin() + 1, argv.end());
    }
    spec.env = env;
    return spec;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             std::optional<std::string> stdin_text, const std::string& log_path) {
    os::SpawnSpec spec = spec_of(argv, env);
    spec.in = os::Stdio::pipe();
    os::Fd log;
    if (!log_path.empty()) {
        auto opened = os::open_file(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (opened) log = std::move(*opened);
    }
    if (log) spec.out = spec.err = os::Stdio::from(log.get());
    spec.new_process_group = true;
    auto child = os::spawn(spec);
    if (!child) return;
    child_ = std::move(*child);
    // A reader that went away only ends the input.
    if (stdin_text) (void)os::write_all(child_.stdin_pipe.get(), *stdin_text);
    child_.stdin_pipe.reset();
}

Child::~Child() { stop(); }

int Child::pid() const { return child_.pid(); }

bool Child::running() {
    if (child_.pid() <= 0) return false;
    auto r = child_.try_wait();
    return r && !*r;
}

void Child::signal(int sig) {
    if (running()) child_.kill(sig);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    if (child_.pid() <= 0) return std::nullopt;
    auto r = child_.wait(os::Deadline::after(timeout));
    if (!r) return child_.status();
    return *r;
}

void Child::stop() {
    if (!running()) return;
    (void)child_.terminate(1s);
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdin_text, const std::string& stdout_path) {
    RunResult r;
    os::SpawnSpec spec = spec_of(argv, env);
    spec.in = spec.out = spec.err = os::Stdio::pipe();
    os::Fd out_file;
    if (!stdout_path.empty()) {
        auto opened = os::open_file(stdout_path, O_WRONLY);
        if (!opened) return r;
        out_file = std::move(*opened);
        spec.out = os::Stdio::from(out_file.get());
    }
    auto child = os::spawn(spec);
    if (!child) return r;
    // A program may exit without reading its input: that only ends it.
    os::ChildOutput got;
    (void)os::communicate(*child, stdin_text, got);
    r.out = std::move(got.out);
    r.err = std::move(got.err);
    auto st = child->wait();
    if (st) r.status = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    return r;
}

}  // namespace vorlo::testing
