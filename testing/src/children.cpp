#include "testing/children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <thread>

namespace vorlo::testing {

using namespace std::chrono_literals;

namespace {

// Writes until done or the reader goes away.
void write_all(int fd, std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

void read_to_end(int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             std::optional<std::string> stdin_text, const std::string& log_path) {
    int in[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        int log = log_path.empty() ? open("/dev/null", O_WRONLY) : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        setpgid(0, 0);
        auto a = c_strings(argv);
        auto e = c_strings(env);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    close(in[0]);
    if (stdin_text) {
        ::signal(SIGPIPE, SIG_IGN);
        write_all(in[1], *stdin_text);
    }
    close(in[1]);
}

Child::~Child() { stop(); }

bool Child::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    return true;
}

void Child::signal(int sig) {
    if (running()) kill(pid_, sig);
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

void Child::stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait_for(1s)) {
        kill(pid_, SIGKILL);
        wait_for(5s);
    }
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdin_text) {
    RunResult r;
    ::signal(SIGPIPE, SIG_IGN);  // a program may exit without reading its input
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        auto a = c_strings(argv);
        auto e = c_strings(env);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::thread writer([&] {
        write_all(in[1], stdin_text);
        close(in[1]);
    });
    std::thread err_reader([&] { read_to_end(err[0], r.err); });
    read_to_end(out[0], r.out);
    writer.join();
    err_reader.join();
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace vorlo::testing
