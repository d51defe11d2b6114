#include "engine/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/lossy_utf8.hpp"
#include "os/io.hpp"
#include "exit/redact.hpp"

extern char** environ;

namespace vorlo {

namespace {

using namespace std::chrono_literals;
using supervisor::OpenFile;

constexpr const char* kChildPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::size_t kLogLimit = 1048576;
constexpr std::size_t kCheckLines = 4;
constexpr std::size_t kCheckBytes = 600;
// Checker output kept for the refusal text; the rest is read and dropped.
constexpr std::size_t kCheckOutputCap = 1 << 20;

// The text without trailing Unicode White_Space.
std::string_view trim_end(std::string_view s) {
    size_t e = s.size();
    while (e > 0) {
        size_t start = e - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && e - start < 4) --start;
        size_t n = text::white_space_len(s, start);
        if (n == 0 || start + n != e) break;
        e = start;
    }
    return s.substr(0, e);
}

[[maybe_unused]] void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// A pipe whose ends are both close-on-exec and above the standard streams, so
// the child's dup2 onto 0 and 2 always makes a fresh inheritable copy.
int make_pipe(OpenFile& read_end, OpenFile& write_end) {
    int fds[2];
#ifdef __linux__
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
#else
    if (pipe(fds) != 0) return errno;
    set_cloexec(fds[0]);
    set_cloexec(fds[1]);
#endif
    for (int& fd : fds) {
        if (fd < 3) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            int saved = errno;
            close(fd);
            fd = moved;
            if (moved < 0) {
                if (fds[0] >= 0 && &fd != &fds[0]) close(fds[0]);
                return saved;
            }
        }
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

int make_socket(int family) {
#ifdef SOCK_CLOEXEC
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd >= 0) set_cloexec(fd);
    return fd;
#endif
}

// Blocks SIGPIPE on this thread while writing into a child's pipe, so a
// closed reader turns into EPIPE instead of killing the daemon; a SIGPIPE the
// writes raised is consumed before the old mask comes back.
class PipeSignalGuard {
public:
    PipeSignalGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    PipeSignalGuard(const PipeSignalGuard&) = delete;
    PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
    ~PipeSignalGuard() {
        if (broken_ && !was_pending_) {
#ifdef __linux__
            timespec zero{0, 0};
            sigtimedwait(&pipe_set_, nullptr, &zero);
#else
            sigset_t pending;
            int sig = 0;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe_set_, &sig);
#endif
        }
        pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
    }
    void note_broken() { broken_ = true; }

private:
    sigset_t pipe_set_{}, old_set_{};
    bool was_pending_ = false, broken_ = false;
};

// Pauses between checks of a child that should soon exit or listen: a
// millisecond at first, doubling to a few, so a quick child costs next to
// nothing and a slow one no busy loop.
class CheckPause {
public:
    void operator()() {
        std::this_thread::sleep_for(step_);
        step_ = std::min(step_ * 2, std::chrono::milliseconds(5));
    }

private:
    std::chrono::milliseconds step_{1};
};

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 60000));
}

bool set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Writes everything without letting a closed reader raise SIGPIPE in the
// daemon; with a deadline a reader that never reads cannot hold the caller
// past it.
bool write_all(int fd, std::string_view data, std::optional<Clock::time_point> deadline = std::nullopt) {
    return os::write_all(fd, data, deadline ? os::Deadline(*deadline) : os::Deadline::never()).ok();
}

// Values shorter than 4 bytes would mask ordinary text; the rest go longest
// first so a value that contains another is hidden whole.
Redactor make_redactor(const std::vector<Secret>& secrets) {
    std::vector<Secret> values;
    for (const Secret& s : secrets)
        if (s.size() >= 4) values.push_back(s);
    std::stable_sort(values.begin(), values.end(),
                     [](const Secret& a, const Secret& b) { return a.size() > b.size(); });
    return Redactor(std::move(values));
}

struct Spawned {
    pid_t pid = -1;
    OpenFile stdin_pipe;
    OpenFile stderr_pipe;
};

// Runs the engine program with only PATH in its environment, in the state
// folder, its input and error output on pipes and its output discarded. It
// inherits nothing but the three standard streams and starts with default
// signal handling and an empty signal mask. Returns an errno value.
int spawn_engine(const EngineSpec& spec, const std::vector<std::string>& args, Spawned& out) {
    OpenFile in_read, in_write, err_read, err_write;
    if (int e = make_pipe(in_read, in_write)) return e;
    if (int e = make_pipe(err_read, err_write)) return e;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int e = posix_spawn_file_actions_init(&actions)) return e;
    if (int e = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&actions);
        return e;
    }
    int rc = posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    if (!rc) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    if (!rc) rc = posix_spawn_file_actions_addchdir_np(&actions, spec.state_dir.c_str());
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (!rc) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc) rc = posix_spawnattr_setflags(&attr, flags);

    std::string program = spec.sing_box.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    std::vector<std::string> arg_copies(args);
    for (auto& a : arg_copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path_var = kChildPath;
    char* envp[] = {path_var.data(), nullptr};

    pid_t pid = -1;
    if (!rc) rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc) return rc;

    out.pid = pid;
    out.stdin_pipe = std::move(in_write);
    out.stderr_pipe = std::move(err_read);
    return 0;
}

int wait_blocking(pid_t pid, int* status) {
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The checker's refusal: the first non-blank lines, redacted, joined and cut
// at a character boundary.
std::string refusal_text(std::string_view raw, const Redactor& redactor) {
    std::string decoded = text::utf8_lossy(raw);
    std::vector<std::string> kept;
    std::vector<std::string_view> lines = text::split(decoded, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        if (kept.size() == kCheckLines) break;
        std::string_view line = lines[i];
        // Only a carriage return that ended a line goes; the last piece had
        // no line feed after it.
        if (i + 1 < lines.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (text::trim_unicode(line).empty()) continue;
        kept.push_back(redactor.redact(line));
    }
    std::string joined;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) joined += " | ";
        joined += kept[i];
    }
    if (joined.size() > kCheckBytes) {
        size_t cut = kCheckBytes;
        while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
        joined.resize(cut);
    }
    return joined;
}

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

struct ErrorKind {
    int number;
    const char* text;
};

const ErrorKind kErrorKinds[] = {
    {ENOENT, "entity not found"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {EEXIST, "entity already exists"},
    {ENOSPC, "no storage space"},
    {EROFS, "read-only filesystem or storage medium"},
    {EISDIR, "is a directory"},
    {ENOTDIR, "not a directory"},
    {ENOTEMPTY, "directory not empty"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset"},
    {ECONNABORTED, "connection aborted"},
    {ENOTCONN, "not connected"},
    {EHOSTUNREACH, "host unreachable"},
    {ENETUNREACH, "network unreachable"},
    {ENETDOWN, "network down"},
    {EADDRINUSE, "address in use"},
    {EADDRNOTAVAIL, "address not available"},
    {EPIPE, "broken pipe"},
    {EAGAIN, "operation would block"},
    {EWOULDBLOCK, "operation would block"},
    {EINVAL, "invalid input parameter"},
    {ETIMEDOUT, "timed out"},
    {EINTR, "operation interrupted"},
    {ENOMEM, "out of memory"},
    {EBUSY, "resource busy"},
    {ETXTBSY, "executable file busy"},
    {EDEADLK, "deadlock"},
    {EXDEV, "cross-device link or rename"},
    {EMLINK, "too many links"},
    {ENAMETOOLONG, "invalid filename"},
    {E2BIG, "argument list too long"},
    {EFBIG, "file too large"},
    {EDQUOT, "filesystem quota exceeded"},
    {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
    {ESTALE, "stale network file handle"},
    {ESPIPE, "seek on unseekable file"},
    {ENOSYS, "unsupported"},
    {ENOTSUP, "unsupported"},
};

// Feeds the checker its configuration while collecting its error output, so
// neither side can block the other on a full pipe. Done when the output has
// ended: 0, or ETIMEDOUT when the deadline passed first, or the errno of a
// failed poll. A failed write only stops the
// feeding, and a failed read ends the output, keeping what was read. Only the
// first kCheckOutputCap bytes are kept, cut back to whole lines.
int exchange_with_checker(Spawned& checker, std::string_view input, std::string& errors, StreamRedactor& hide,
                          Clock::time_point deadline) {
    PipeSignalGuard guard;
#ifdef F_SETNOSIGPIPE
    if (checker.stdin_pipe) fcntl(checker.stdin_pipe.get(), F_SETNOSIGPIPE, 1);
#endif
    if (input.empty() || !set_nonblocking(checker.stdin_pipe.get())) checker.stdin_pipe.reset();
    bool capped = false;
    char buf[8192];
    while (checker.stderr_pipe) {
        int wait = remaining_ms(deadline);
        if (wait == 0) return ETIMEDOUT;
        pollfd fds[2] = {{checker.stderr_pipe.get(), POLLIN, 0}, {checker.stdin_pipe.get(), POLLOUT, 0}};
        nfds_t count = checker.stdin_pipe ? 2 : 1;
        int n = ::poll(fds, count, wait);
        if (n < 0 && errno != EINTR) return errno;
        if (n <= 0) continue;
        if (count == 2 && fds[1].revents != 0) {
            ssize_t w = write(checker.stdin_pipe.get(), input.data(), input.size());
            if (w > 0) input.remove_prefix(static_cast<size_t>(w));
            if (w < 0 && errno == EPIPE) guard.note_broken();
            if ((w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) || input.empty())
                checker.stdin_pipe.reset();
        }
        if (fds[0].revents != 0) {
            ssize_t r = read(checker.stderr_pipe.get(), buf, sizeof buf);
            if (r > 0 && !capped) {
                // Known values are hidden before the output is cut into
                // lines, so one holding a line feed goes whole.
                errors += hide.feed(std::string_view(buf, static_cast<size_t>(r)));
                if (errors.size() > kCheckOutputCap) {
                    capped = true;
                    // Keep whole lines only: field masking works on lines.
                    size_t keep = errors.rfind('\n', kCheckOutputCap);
                    keep = keep == std::string::npos ? 0 : keep + 1;
                    std::fill(errors.begin() + static_cast<std::ptrdiff_t>(keep), errors.end(), '\0');
                    errors.resize(keep);
                }
            }
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) checker.stderr_pipe.reset();
        }
    }
    if (!capped) errors += hide.finish();
    return 0;
}

// Waits for the process to exit until the deadline: 0, ETIMEDOUT when it still
// runs then, or the errno of a failed wait.
int wait_until(pid_t pid, int* status, Clock::time_point deadline) {
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return 0;
        if (r < 0 && errno != EINTR) return errno;
        if (Clock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

// ---- records -------------------------------------------------------------

EngineSpec EngineSpec::make(std::filesystem::path program, std::filesystem::path state_dir) {
    EngineSpec spec;
    spec.sing_box = std::move(program);
    spec.log_path = state_dir / "engine.log";
    spec.lock_path = state_dir / "engine.lock";
    spec.state_dir = std::move(state_dir);
    return spec;
}

std::string_view block_reason_name(BlockReason reason) {
    switch (reason) {
        case BlockReason::EngineCrashed: return "engine_crashed";
        case BlockReason::UpstreamUnreachable: return "upstream_unreachable";
        case BlockReason::AuthRejected: return "auth_rejected";
        case BlockReason::ConfigInvalid: return "config_invalid";
    }
    return "engine_crashed";
}

nlohmann::json EngineState::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    switch (kind) {
        case Kind::Stopped: j["state"] = "stopped"; break;
        case Kind::Running:
            j["state"] = "running";
            j["pid"] = pid;
            break;
        case Kind::Blocked:
            j["state"] = "blocked";
            j["reason"] = block_reason_name(reason);
            break;
    }
    return j;
}

nlohmann::json EngineStatus::to_json() const {
    nlohmann::json j = state.to_json();
    j["listen_port"] = listen_port;
    j["port_refuses"] = port_refuses;
    j["restarts"] = restarts;
    j["next_restart_in_ms"] = next_restart_in_ms ? nlohmann::json(*next_restart_in_ms) : nlohmann::json();
    j["mode"] = mode ? nlohmann::json(*mode) : nlohmann::json();
    j["error_code"] = error_code ? nlohmann::json(*error_code) : nlohmann::json();
    j["broker_healthy"] = broker_healthy;
    return j;
}

// ---- port tests and files ------------------------------------------------

namespace supervisor {

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void OpenFile::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

SocketAddress SocketAddress::loopback_v4(std::uint16_t port) {
    SocketAddress a;
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
    return a;
}

SocketAddress SocketAddress::loopback_v6(std::uint16_t port) {
    SocketAddress a;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
    return a;
}

namespace {

bool connects_within(const SocketAddress& address, std::chrono::milliseconds timeout) {
    OpenFile sock(make_socket(address.storage.ss_family));
    if (!sock) return false;
    int fl = fcntl(sock.get(), F_GETFL);
    if (fl < 0 || fcntl(sock.get(), F_SETFL, fl | O_NONBLOCK) < 0) return false;
    if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{sock.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return false;
        return so_error == 0;
    }
}

bool bind_listener(const SocketAddress& address, OpenFile& out) {
    OpenFile sock(make_socket(address.storage.ss_family));
    if (!sock) return false;
    int on = 1;
    if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
    if (address.storage.ss_family == AF_INET6)
        setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) return false;
    if (listen(sock.get(), 128) != 0) return false;
    out = std::move(sock);
    return true;
}

}  // namespace

bool port_accepts(const SocketAddress& address) { return connects_within(address, 300ms); }

bool port_refuses(std::uint16_t port) {
    return !connects_within(SocketAddress::loopback_v4(port), 500ms) &&
           !connects_within(SocketAddress::loopback_v6(port), 500ms);
}

bool port_bindable(std::uint16_t port) {
    OpenFile v4, v6;
    return bind_listener(SocketAddress::loopback_v4(port), v4) && bind_listener(SocketAddress::loopback_v6(port), v6);
}

Result<OpenFile, int> open_private_append(const std::filesystem::path& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(errno);
    OpenFile file(fd);
    if (fchmod(file.get(), 0600) != 0) return unexpected(errno);
    return file;
}

std::string_view error_kind_text(int errno_value) {
    for (const auto& k : kErrorKinds)
        if (k.number == errno_value) return k.text;
    return "uncategorized error";
}

EngineError io_err(int errno_value) { return EngineError{"ENGINE_IO", std::string(error_kind_text(errno_value))}; }

std::string exit_status_text(int status) {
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

}  // namespace supervisor

// ---- log pump --------------------------------------------------------------

namespace {

struct PumpFiles {
    OpenFile error_pipe;
    OpenFile log;
    std::filesystem::path log_path;
    Redactor redactor;
};

void write_log_line(PumpFiles& pump, std::string_view raw) {
    std::string line = text::utf8_lossy(raw);
    std::string out = pump.redactor.redact(trim_end(line));
    wipe_string(line);
    out.push_back('\n');
    write_all(pump.log.get(), out);
    wipe_string(out);

    struct stat st {};
    if (fstat(pump.log.get(), &st) != 0) return;
    if (static_cast<std::size_t>(st.st_size) <= kLogLimit) return;
    std::filesystem::path rotated = pump.log_path;
    rotated += ".1";
    std::rename(pump.log_path.c_str(), rotated.c_str());
    auto fresh = supervisor::open_private_append(pump.log_path);
    if (fresh) pump.log = std::move(*fresh);
}

// A line longer than this is written out in pieces rather than held whole.
constexpr std::size_t kLongestLine = 1 << 20;

// Where to cut a too-long line: at a character boundary. Known secrets are
// already hidden, so no cut can split one.
size_t piece_end(std::string_view pending) {
    size_t cut = pending.size();
    while (cut > 1 && (static_cast<unsigned char>(pending[cut - 1]) & 0xC0) == 0x80) --cut;
    // A lead byte just before the cut starts a character still arriving.
    if (cut > 1 && (static_cast<unsigned char>(pending[cut - 1]) & 0xC0) == 0xC0) --cut;
    return cut;
}

// Writes the complete lines of `pending` and, once it grows past the limit,
// a piece of the line still arriving; keeps the rest.
void write_lines(PumpFiles& pump, std::string& pending) {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        write_log_line(pump, std::string_view(pending).substr(start, nl - start));
    std::fill(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start), '\0');
    pending.erase(0, start);
    if (pending.size() >= kLongestLine) {
        size_t cut = piece_end(pending);
        write_log_line(pump, std::string_view(pending).substr(0, cut));
        std::fill(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut), '\0');
        pending.erase(0, cut);
    }
}

}  // namespace

void supervisor::pump_log(OpenFile error_pipe, OpenFile log, std::filesystem::path log_path, Redactor redactor) {
    PumpFiles pump{std::move(error_pipe), std::move(log), std::move(log_path), std::move(redactor)};
    // Known values are hidden in the raw output, before it is cut into lines
    // or trimmed: one holding a line feed or ending in blanks goes whole.
    StreamRedactor hide(pump.redactor.secrets());
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = read(pump.error_pipe.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending += hide.feed(std::string_view(buf, static_cast<size_t>(n)));
        std::fill(std::begin(buf), std::end(buf), '\0');
        write_lines(pump, pending);
    }
    pending += hide.finish();
    write_lines(pump, pending);
    if (!pending.empty()) write_log_line(pump, pending);
    wipe_string(pending);
}

struct Engine::Pump {
    pthread_t thread{};
    OpenFile error_pipe;
    OpenFile log;
    std::filesystem::path log_path;
    Redactor redactor;
};

namespace {

void* pump_main(void* arg) {
    auto& pump = *static_cast<Engine::Pump*>(arg);
    supervisor::pump_log(std::move(pump.error_pipe), std::move(pump.log), pump.log_path, std::move(pump.redactor));
    return nullptr;
}

}  // namespace

// ---- the supervisor --------------------------------------------------------

Engine::Engine(EngineSpec spec) : spec_(std::move(spec)), backoff_(spec_.backoff_base) {}

Engine::~Engine() { stop_child(); }

EngineResult Engine::acquire_lock() {
    if (lock_) return {};
    OpenFile file(open(spec_.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file) return unexpected(supervisor::io_err(errno));
    while (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return unexpected(EngineError{"ENGINE_ALREADY_RUNNING", std::nullopt});
        return unexpected(supervisor::io_err(errno));
    }
    if (ftruncate(file.get(), 0) != 0) return unexpected(supervisor::io_err(errno));
    std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(file.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return unexpected(supervisor::io_err(errno ? errno : EIO));
    lock_ = std::move(file);
    return {};
}

EngineResult Engine::check_config(const RenderedConfig& config) {
    Redactor redactor = make_redactor(config.secrets);
    Spawned checker;
    if (int e = spawn_engine(spec_, {"check", "-c", "stdin", "--disable-color"}, checker))
        return unexpected(supervisor::io_err(e));
    auto deadline = Clock::now() + spec_.check_wait;
    std::string errors;
    int status = 0;
    StreamRedactor hide(redactor.secrets());
    int failed = exchange_with_checker(checker, config.json, errors, hide, deadline);
    if (!failed) failed = wait_until(checker.pid, &status, deadline);
    checker.stdin_pipe.reset();
    checker.stderr_pipe.reset();
    if (failed) {
        // A checker that hangs would hold the daemon's core lock with it: it
        // counts as one that could not run, so the back-off tries again.
        kill(checker.pid, SIGKILL);
        wait_blocking(checker.pid, &status);
        wipe_string(errors);
        return unexpected(supervisor::io_err(failed));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        wipe_string(errors);
        return {};
    }
    std::string text = refusal_text(errors, redactor);
    wipe_string(errors);
    return unexpected(EngineError{"CONFIG_INVALID", std::move(text)});
}

std::optional<bool> Engine::child_exited(int* wait_status) {
    if (!child_) return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child_->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::nullopt;
    if (r == 0) return false;
    if (wait_status) *wait_status = status;
    return true;
}

void Engine::join_pump() {
    Pump* pump = std::exchange(pump_, nullptr);
    if (!pump) return;
    pthread_join(pump->thread, nullptr);
    delete pump;
}

void Engine::stop_child() {
    if (child_) {
        std::optional<bool> exited = child_exited(nullptr);
        Child child = std::move(*child_);
        child_.reset();
        if (exited == false) {
            kill(child.pid, SIGTERM);
            auto deadline = Clock::now() + spec_.stop_grace;
            bool gone = false;
            int status = 0;
            CheckPause pause;
            for (;;) {
                pid_t r = waitpid(child.pid, &status, WNOHANG);
                if (r == child.pid || (r < 0 && errno != EINTR)) {
                    gone = true;
                    break;
                }
                if (Clock::now() >= deadline) break;
                pause();
            }
            if (!gone) {
                kill(child.pid, SIGKILL);
                wait_blocking(child.pid, &status);
            }
        }
        child.stdin_pipe.reset();
        child.stderr_pipe.reset();
    }
    join_pump();
}

EngineResult Engine::start(RenderedConfig config) {
    if (auto locked = acquire_lock(); !locked) return locked;

    stop_child();
    // The old child is gone now: whatever fails below, "running" with its
    // pid would be a lie.
    if (state_.is_running()) state_ = EngineState::blocked(BlockReason::EngineCrashed);

    listen_port_ = config.port;
    last_config_ = config;

    auto opened = supervisor::open_private_append(spec_.log_path);
    if (!opened) return unexpected(supervisor::io_err(opened.error()));
    OpenFile log = std::move(*opened);

    if (!supervisor::port_bindable(listen_port_)) {
        state_ = EngineState::blocked(BlockReason::EngineCrashed);
        return unexpected(EngineError{"PORT_UNAVAILABLE", std::nullopt});
    }

    if (auto checked = check_config(config); !checked) {
        if (checked.error().code == "CONFIG_INVALID") {
            state_ = EngineState::blocked(BlockReason::ConfigInvalid);
            std::string line = "vastel-engine: configuration refused by sing-box check: " +
                               checked.error().text.value_or("") + "\n";
            write_all(log.get(), line);
        } else {
            // The checker never ran: nothing was refused, so let the
            // back-off try again.
            state_ = EngineState::blocked(BlockReason::EngineCrashed);
        }
        return checked;
    }

    Spawned spawned;
    if (int e = spawn_engine(spec_, {"run", "-c", "stdin", "--disable-color", "-D", spec_.state_dir.string()}, spawned))
        return unexpected(supervisor::io_err(e));
    // Bounded like the wait for the port: a child that never reads its input
    // must not hold the caller.
    bool written = write_all(spawned.stdin_pipe.get(), config.json, Clock::now() + spec_.port_wait);
    spawned.stdin_pipe.reset();

    auto* pump = new Pump{{}, std::move(spawned.stderr_pipe), std::move(log), spec_.log_path,
                          make_redactor(config.secrets)};
    child_ = Child{spawned.pid, OpenFile(), OpenFile()};
    started_at_ = Clock::now();
    if (int e = pthread_create(&pump->thread, nullptr, pump_main, pump)) {
        // Nobody would read the child's error output: do not keep it.
        delete pump;
        stop_child();
        state_ = EngineState::blocked(BlockReason::EngineCrashed);
        return unexpected(supervisor::io_err(e));
    }
    pump_ = pump;

    if (!written) {
        stop_child();
        state_ = EngineState::blocked(BlockReason::EngineCrashed);
        return unexpected(EngineError{"ENGINE_START_FAILED", "configuration could not be written to sing-box"});
    }

    auto deadline = Clock::now() + spec_.port_wait;
    CheckPause pause;
    for (;;) {
        int status = 0;
        if (child_exited(&status) == true) {
            child_.reset();
            join_pump();
            state_ = EngineState::blocked(BlockReason::EngineCrashed);
            return unexpected(EngineError{"ENGINE_START_FAILED",
                                          "sing-box exited during start (" + supervisor::exit_status_text(status) + ")"});
        }
        if (supervisor::port_accepts(supervisor::SocketAddress::loopback_v4(listen_port_)) &&
            supervisor::port_accepts(supervisor::SocketAddress::loopback_v6(listen_port_))) {
            state_ = EngineState::running(static_cast<std::uint32_t>(child_->pid));
            next_restart_.reset();
            return {};
        }
        if (Clock::now() >= deadline) {
            stop_child();
            state_ = EngineState::blocked(BlockReason::EngineCrashed);
            return unexpected(EngineError{"ENGINE_START_FAILED", "local port did not open in time"});
        }
        pause();
    }
}

EngineState Engine::poll() {
    if (!child_) return state_;
    std::optional<bool> exited = child_exited(nullptr);
    if (exited != true) return state_;
    child_.reset();
    join_pump();
    auto now = Clock::now();
    bool stable = started_at_ ? now - *started_at_ >= spec_.stable_run : spec_.stable_run.count() == 0;
    if (restarts_ == 0 || stable)
        backoff_ = spec_.backoff_base;
    else
        backoff_ = std::min(backoff_ * 2, spec_.backoff_max);
    ++restarts_;
    next_restart_ = now + backoff_;
    state_ = EngineState::blocked(BlockReason::EngineCrashed);
    return state_;
}

std::optional<EngineResult> Engine::maybe_restart(Clock::time_point now) {
    if (!state_.is_blocked(BlockReason::EngineCrashed) || !next_restart_ || *next_restart_ > now || !last_config_)
        return std::nullopt;
    RenderedConfig again = *last_config_;
    EngineResult result = start(std::move(again));
    if (!result) {
        backoff_ = std::min(backoff_ * 2, spec_.backoff_max);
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
    next_restart_.reset();
    state_ = EngineState::blocked(reason);
}

EngineStatus Engine::status() {
    EngineStatus s;
    s.state = state_;
    s.listen_port = listen_port_;
    s.port_refuses = listen_port_ != 0 && supervisor::port_refuses(listen_port_);
    s.restarts = restarts_;
    if (next_restart_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next_restart_ - Clock::now());
        s.next_restart_in_ms = std::max<std::int64_t>(0, left.count());
    }
    if (last_config_) s.mode = last_config_->mode.as_string();
    if (state_.is_blocked(BlockReason::UpstreamUnreachable)) s.error_code = "PROXY_UNREACHABLE";
    if (state_.is_blocked(BlockReason::AuthRejected)) s.error_code = "PROXY_AUTH_REJECTED";
    s.broker_healthy = state_.is_running();
    return s;
}

}  // namespace vorlo
