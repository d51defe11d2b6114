#include "sys_spawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "base/text.hpp"
#include "sys_io.hpp"

namespace vorlo::sys_detail {

namespace {

bool make_pipe(UniqueFd& r, UniqueFd& w) {
    int p[2];
#if defined(__APPLE__)
    if (::pipe(p) != 0) return false;
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
#endif
    r = UniqueFd(p[0]);
    w = UniqueFd(p[1]);
    return true;
}

// The program path: as given when it names a folder, else the first
// executable match along the fixed tool PATH (not the daemon's own PATH).
std::string resolve(const std::string& prog) {
    if (prog.find('/') != std::string::npos) return prog;
    for (std::string_view dir : text::split(kToolPath, ':')) {
        std::string cand = std::string(dir) + "/" + prog;
        struct stat st {};
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
            return cand;
    }
    return {};
}

// Writing to a child that already exited must not raise SIGPIPE in the
// daemon: block it on this thread for the write and drop a pending one.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
#if defined(__APPLE__)
                int sig;
                sigwait(&set, &sig);
#else
                struct timespec zero {};
                sigtimedwait(&set, nullptr, &zero);
#endif
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    bool was_pending_ = false;
};

}  // namespace

SpawnResult spawn_tool(const std::vector<std::string>& argv, const std::optional<std::string_view>& input,
                       bool capture_err) {
    SpawnResult res;
    if (argv.empty()) {
        res.start_error = EINVAL;
        return res;
    }
    std::string prog = resolve(argv[0]);
    if (prog.empty()) {
        res.start_error = ENOENT;
        return res;
    }

    UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
    if (!make_pipe(out_r, out_w) || (capture_err && !make_pipe(err_r, err_w)) ||
        (input && !make_pipe(in_r, in_w))) {
        res.start_error = errno;
        return res;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (input)
        posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    if (capture_err)
        posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the three standard streams survive
#else
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string path_var = std::string("PATH=") + kToolPath;
    char* envp[] = {path_var.data(), nullptr};

    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, args.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    out_w.reset();
    err_w.reset();
    in_r.reset();
    if (rc != 0) {
        res.start_error = rc;
        return res;
    }
    res.started = true;

    // Feed the input and drain both outputs together, so that neither side
    // blocks on a full pipe.
    std::optional<SigpipeGuard> guard;
    if (input) {
        guard.emplace();
        ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
        if (input->empty()) in_w.reset();
    }
    size_t written = 0;
    char buf[65536];
    while (out_r || err_r || in_w) {
        pollfd fds[3];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1;
        if (out_r) { fds[n] = {out_r.get(), POLLIN, 0}; i_out = n++; }
        if (err_r) { fds[n] = {err_r.get(), POLLIN, 0}; i_err = n++; }
        if (in_w) { fds[n] = {in_w.get(), POLLOUT, 0}; i_in = n++; }
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
            if (idx < 0 || fds[idx].revents == 0) return;
            ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0)
                into.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                fd.reset();
        };
        drain(i_out, out_r, res.out);
        drain(i_err, err_r, res.err);
        if (i_in >= 0 && fds[i_in].revents != 0) {
            ssize_t put = ::write(in_w.get(), input->data() + written, input->size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            // A write error (the child closed its input) ends the input.
            if ((put < 0 && errno != EINTR && errno != EAGAIN) || written >= input->size()) in_w.reset();
        }
    }
    guard.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return res;
    }
    res.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return res;
}

}  // namespace vorlo::sys_detail
