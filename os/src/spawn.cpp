#include "os/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fail.hpp"
#include "pipe_signal.hpp"

extern char** environ;

namespace vorlo::os {

namespace {

class FileActions {
public:
    FileActions() {
        rc_ = posix_spawn_file_actions_init(&actions_);
        initialised_ = rc_ == 0;
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (initialised_) posix_spawn_file_actions_destroy(&actions_);
    }
    posix_spawn_file_actions_t* get() { return &actions_; }
    // The first failure of init or any added action.
    int rc() const { return rc_; }
    void add(int rc) {
        if (!rc_) rc_ = rc;
    }

private:
    posix_spawn_file_actions_t actions_{};
    int rc_ = 0;
    bool initialised_ = false;
};

class Attributes {
public:
    Attributes() {
        rc_ = posix_spawnattr_init(&attr_);
        initialised_ = rc_ == 0;
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() {
        if (initialised_) posix_spawnattr_destroy(&attr_);
    }
    posix_spawnattr_t* get() { return &attr_; }
    int rc() const { return rc_; }
    void add(int rc) {
        if (!rc_) rc_ = rc;
    }

private:
    posix_spawnattr_t attr_{};
    int rc_ = 0;
    bool initialised_ = false;
};

// Sets up one of the child's standard streams; `ours` receives the caller's
// end of a pipe, `theirs` holds the child's end until the spawn is done.
Result<void, Fail> plan_stream(FileActions& actions, const Stdio& stdio, int target, Fd& ours, Fd& theirs) {
    switch (stdio.kind) {
        case Stdio::Kind::Null:
            actions.add(posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                                         target == 0 ? O_RDONLY : O_WRONLY, 0));
            return {};
        case Stdio::Kind::Pipe: {
            auto pipe = VORLO_TRY(make_pipe());
            if (target == 0) {
                ours = std::move(pipe.write);
                theirs = std::move(pipe.read);
            } else {
                ours = std::move(pipe.read);
                theirs = std::move(pipe.write);
            }
            actions.add(posix_spawn_file_actions_adddup2(actions.get(), theirs.get(), target));
            return {};
        }
        case Stdio::Kind::Fd:
            if (stdio.fd != target) {
                if (stdio.fd < 0) return unexpected(fail_error_only("posix_spawn", EBADF));
                actions.add(posix_spawn_file_actions_adddup2(actions.get(), stdio.fd, target));
                return {};
            }
            [[fallthrough]];
        case Stdio::Kind::Inherit:
#if defined(__APPLE__)
            // Everything not named in the actions is closed: name it.
            actions.add(posix_spawn_file_actions_addinherit_np(actions.get(), target));
#endif
            return {};
    }
    return {};
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Result<Child, Fail> spawn(const SpawnSpec& spec) {
    if (spec.program.empty()) return unexpected(fail_error_only("posix_spawn", EINVAL));
    FileActions actions;
    Attributes attr;
    if (actions.rc()) return unexpected(fail_error_only("posix_spawn", actions.rc()));
    if (attr.rc()) return unexpected(fail_error_only("posix_spawn", attr.rc()));

    Child child;
    Fd child_in, child_out, child_err;
    VORLO_TRY(plan_stream(actions, spec.in, 0, child.stdin_pipe, child_in));
    VORLO_TRY(plan_stream(actions, spec.out, 1, child.stdout_pipe, child_out));
    VORLO_TRY(plan_stream(actions, spec.err, 2, child.stderr_pipe, child_err));
    if (spec.cwd) actions.add(posix_spawn_file_actions_addchdir_np(actions.get(), spec.cwd->c_str()));

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the streams named above survive
#else
    // After the dup2 actions, whose sources sit above the standard streams.
    actions.add(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
#endif
    if (spec.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        attr.add(posix_spawnattr_setpgroup(attr.get(), 0));
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    attr.add(posix_spawnattr_setsigmask(attr.get(), &none));
    attr.add(posix_spawnattr_setsigdefault(attr.get(), &all));
    attr.add(posix_spawnattr_setflags(attr.get(), flags));
    if (actions.rc()) return unexpected(fail_error_only("posix_spawn", actions.rc()));
    if (attr.rc()) return unexpected(fail_error_only("posix_spawn", attr.rc()));

    std::vector<std::string> argv_strings;
    argv_strings.reserve(spec.args.size() + 1);
    argv_strings.push_back(spec.program.string());
    argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_strings = spec.env;
    std::vector<char*> argv = c_strings(argv_strings);
    std::vector<char*> envp = c_strings(env_strings);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, spec.program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
    if (rc != 0) return unexpected(fail_error_only("posix_spawn", rc));
    child.pid_ = pid;
    return child;
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      reaped_(std::exchange(other.reaped_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !reaped_) kill_and_wait();
        stdin_pipe = std::move(other.stdin_pipe);
        stdout_pipe = std::move(other.stdout_pipe);
        stderr_pipe = std::move(other.stderr_pipe);
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) kill_and_wait();
}

pid_t Child::release() {
    const pid_t pid = reaped_ ? -1 : pid_;
    pid_ = -1;
    reaped_ = true;
    return pid;
}

Result<std::optional<int>, Fail> Child::try_wait() {
    if (reaped_) return status_;
    if (pid_ <= 0) return unexpected(fail_error_only("waitpid", ECHILD));
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return status_;
        }
        if (r == 0) return std::optional<int>();
        if (errno == EINTR) continue;
        if (errno == ECHILD) reaped_ = true;  // gone from under us: never signal its pid again
        return unexpected(last_error("waitpid"));
    }
}

Result<int, Fail> Child::wait(Deadline deadline) {
    using namespace std::chrono_literals;
    if (deadline.is_never() && !reaped_ && pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno == EINTR) continue;
            if (errno == ECHILD) reaped_ = true;
            return unexpected(last_error("waitpid"));
        }
        reaped_ = true;
        status_ = status;
        return status;
    }
#if defined(SYS_pidfd_open)
    // Where the system hands out the child's exit as a descriptor, poll
    // sleeps exactly until the exit or the deadline.
    if (!reaped_ && pid_ > 0) {
        if (Fd exit(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))); exit) {
            for (;;) {
                auto r = VORLO_TRY(try_wait());
                if (r) return *r;
                if (reaped_) return unexpected(fail_error_only("waitpid", ECHILD));
                const int timeout = deadline.poll_timeout();
                if (timeout == 0) return unexpected(timed_out("waitpid"));
                pollfd p{exit.get(), POLLIN, 0};
                if (::poll(&p, 1, timeout) < 0 && errno != EINTR) break;
            }
        }
    }
#endif
    // Short steps at first, so a child that exits at once costs no more
    // than a millisecond or two.
    auto step = 1ms;
    for (;;) {
        auto r = VORLO_TRY(try_wait());
        if (r) return *r;
        if (reaped_) return unexpected(fail_error_only("waitpid", ECHILD));
        if (deadline.passed()) return unexpected(timed_out("waitpid"));
        auto left = *deadline.when() - Deadline::Clock::now();
        std::this_thread::sleep_for(std::min<Deadline::Clock::duration>(step, left));
        step = std::min(step * 2, 5ms);
    }
}

void Child::kill(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

int Child::kill_and_wait() {
    kill(SIGKILL);
    auto r = wait();
    return r ? *r : (status_ ? *status_ : 0);
}

int Child::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return 0;
    kill(SIGTERM);
    auto r = wait(Deadline::after(grace));
    if (r) return *r;
    return kill_and_wait();
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

namespace {

// Reads one piece from an output pipe, keeping at most `cap` bytes in all;
// the pipe is closed at its end or on an error.
void drain(Fd& pipe, std::string& into, bool& cut, std::size_t cap) {
    char buf[65536];
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n > 0) {
        std::size_t room = cap > into.size() ? cap - into.size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        into.append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) cut = true;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        pipe.reset();
    }
}

// What the output pipes of an exited child hold now, without waiting for
// their end; then they are closed.
void drain_left(Child& child, ChildOutput& got, OutputCaps caps) {
    for (;;) {
        pollfd fds[2];
        nfds_t n = 0;
        int i_out = -1, i_err = -1;
        if (child.stdout_pipe) { fds[n] = {child.stdout_pipe.get(), POLLIN, 0}; i_out = static_cast<int>(n++); }
        if (child.stderr_pipe) { fds[n] = {child.stderr_pipe.get(), POLLIN, 0}; i_err = static_cast<int>(n++); }
        if (n == 0) break;
        int ready = ::poll(fds, n, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (i_out >= 0 && fds[i_out].revents) drain(child.stdout_pipe, got.out, got.out_cut, caps.out);
        if (i_err >= 0 && fds[i_err].revents) drain(child.stderr_pipe, got.err, got.err_cut, caps.err);
    }
    child.stdout_pipe.reset();
    child.stderr_pipe.reset();
}

}  // namespace

Result<void, Fail> communicate(Child& child, std::string_view input, ChildOutput& got, Deadline deadline,
                                OutputCaps caps, std::optional<std::chrono::milliseconds> exit_check) {
    Fd& in = child.stdin_pipe;
    std::optional<detail::PipeSignalGuard> guard;
    if (in) {
#if defined(F_SETNOSIGPIPE)
        ::fcntl(in.get(), F_SETNOSIGPIPE, 1);
#endif
        guard.emplace();
        if (input.empty() || !set_nonblocking(in.get())) in.reset();
    }
    while (child.stdout_pipe || child.stderr_pipe || in) {
        pollfd fds[3];
        nfds_t n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (child.stdout_pipe) { fds[n] = {child.stdout_pipe.get(), POLLIN, 0}; i_out = static_cast<int>(n++); }
        if (child.stderr_pipe) { fds[n] = {child.stderr_pipe.get(), POLLIN, 0}; i_err = static_cast<int>(n++); }
        if (in) { fds[n] = {in.get(), POLLOUT, 0}; i_in = static_cast<int>(n++); }
        int timeout = deadline.poll_timeout();
        if (timeout == 0) return unexpected(timed_out("communicate"));
        if (exit_check) {
            const int step = static_cast<int>(exit_check->count());
            if (timeout < 0 || timeout > step) timeout = step;
        }
        int ready = ::poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error("poll"));
        }
        if (exit_check && ready == 0) {
            if (auto st = child.try_wait(); st && *st) {
                in.reset();
                drain_left(child, got, caps);
                return {};
            }
        }
        if (ready == 0) continue;
        if (i_out >= 0 && fds[i_out].revents) drain(child.stdout_pipe, got.out, got.out_cut, caps.out);
        if (i_err >= 0 && fds[i_err].revents) drain(child.stderr_pipe, got.err, got.err_cut, caps.err);
        if (i_in >= 0 && fds[i_in].revents) {
            ssize_t put = ::write(in.get(), input.data(), input.size());
            if (put > 0) input.remove_prefix(static_cast<std::size_t>(put));
            if ((put < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) || input.empty()) in.reset();
        }
    }
    return {};
}

namespace {

struct SignalName {
    int number;
    const char* name;
};

constexpr SignalName kSignals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},     {SIGQUIT, "SIGQUIT"},   {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},   {SIGBUS, "SIGBUS"},     {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},   {SIGSEGV, "SIGSEGV"},   {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},   {SIGTERM, "SIGTERM"},   {SIGCHLD, "SIGCHLD"},
    {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"},   {SIGTTIN, "SIGTTIN"},
    {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},     {SIGXCPU, "SIGXCPU"},   {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGIO, "SIGIO"},
    {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGEMT
    {SIGEMT, "SIGEMT"},
#endif
#ifdef SIGINFO
    {SIGINFO, "SIGINFO"},
#endif
};

}  // namespace

std::string wait_status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        std::string out = "signal: " + std::to_string(sig);
        for (const auto& s : kSignals)
            if (s.number == sig) {
                out += " (";
                out += s.name;
                out += ")";
                break;
            }
#ifdef WCOREDUMP
        if (WCOREDUMP(status)) out += " (core dumped)";
#endif
        return out;
    }
    return "unrecognised wait status: " + std::to_string(status);
}

bool exited_ok(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

}  // namespace vorlo::os
