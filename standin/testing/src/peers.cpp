/*
 * Starts real proxies, programs and TCP servers on the loopback addresses and gives tests the
 * socket calls to talk to them. The proxy classes launch a child process, then poll its port until
 * a connection succeeds or the wait runs out. The HTTP server is a handler on top of the threaded
 * TCP server, which runs each connection on its own thread and joins them all when stopped. Setup
 * failures don't throw here: they show as an empty path, port 0, descriptor -1 or a false ready
 * flag, so callers check those.
 */
#include "testing/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vorlo::testing {

using namespace std::chrono_literals;

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorlo-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. On
    // failure path_ stays empty, and the destructor then removes nothing.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {

// Fills ss and len for the loopback address and returns a new unbound socket, or -1. The caller
// closes it. Port 0 lets the kernel choose a port at bind.
int loopback_socket(bool v6, uint16_t port, sockaddr_storage& ss, socklen_t& len) {
    ss = {};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        len = sizeof *a;
    }
    return socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool bindable(uint16_t port, bool v6) {
    sockaddr_storage ss;
    socklen_t len;
    int fd = loopback_socket(v6, port, ss, len);
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

void set_timeout(int fd, std::chrono::milliseconds t) {
    // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 us. The
    // limit applies to each single receive or send, not to a whole exchange, and zero means no
    // limit.
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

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

// The pointers borrow from v, so v must outlive the result and stay unchanged. The closing null is
// the end mark execve needs.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

uint16_t free_port() {
    for (int attempt = 0; attempt < 50; attempt++) {
        sockaddr_storage ss;
        socklen_t len;
        int fd = loopback_socket(false, 0, ss, len);
        if (fd < 0) continue;
        uint16_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
            port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        // The probe socket must be closed before the checks below, or its own hold on the port
        // would make the IPv4 bind fail. A port taken on either address family costs one of the 50
        // attempts; 0 means none was found.
        close(fd);
        if (port >= 1024 && bindable(port, true) && bindable(port, false)) return port;
    }
    return 0;
}

int tcp_connect(uint16_t port, bool v6) {
    sockaddr_storage ss;
    socklen_t len;
    int fd = loopback_socket(v6, port, ss, len);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool port_accepts(uint16_t port, bool v6) {
    int fd = tcp_connect(port, v6);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool wait_port(uint16_t port, bool v6, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (port_accepts(port, v6)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return, where a plain send could end the
        // test process with SIGPIPE. A short send moves off forward and the loop sends the rest.
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string recv_all(int fd, std::chrono::milliseconds timeout) {
    set_timeout(fd, timeout);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the peer's close; a negative value here includes a passed time-out. Both return
        // what has arrived so far.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string recv_head(int fd, std::chrono::milliseconds timeout) {
    set_timeout(fd, timeout);
    std::string out;
    char c;
    // Reading single bytes leaves whatever follows the blank line in the socket, so a body can be
    // read afterwards. The head is cut at 65536 bytes, and a close or time-out returns a partial
    // head.
    while (out.size() < 65536) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.push_back(c);
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    return out;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             std::optional<std::string> stdin_text, const std::string& log_path) {
    int in[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on descriptor 0, while both original pipe ends close at
        // execve. The child therefore holds no write end of its own input and sees its end once
        // the parent closes in[1].
        dup2(in[0], 0);
        int log = log_path.empty() ? open("/dev/null", O_WRONLY) : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // The child gets its own process group, so a Ctrl-C at the terminal doesn't reach it
        // directly.
        setpgid(0, 0);
        auto a = c_strings(argv);
        auto e = c_strings(env);
        // execve does no PATH search, so argv[0] must be a usable path. If it fails, _exit gives
        // status 127 without running the exit handlers copied from the parent.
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
    // Once the child is reaped its number may be reused, so the stored status ends any further
    // waitpid or kill on it. A failed fork leaves pid_ at -1, which counts as not running.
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
    // Also empty when no child was ever started, so none doesn't always mean a time-out.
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
    // The parent must drop its write ends, or the reads below would never reach the end of the
    // output.
    close(out[1]);
    close(err[1]);
    // Input, output and errors move at the same time. With one after another, a program blocked on
    // a full error pipe would stall while this side waited for its output.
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
    // An exit code passes through unchanged; death by SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// dir_ is declared before child_, so destruction stops the proxy first and removes its
// configuration folder afterwards.
Tinyproxy::Tinyproxy(uint16_t port, const std::string& user, const std::string& password) : port_(port) {
    std::string conf = dir_.path() + "/tinyproxy.conf";
    {
        std::ofstream f(conf);
        f << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Critical\n";
        if (!user.empty()) f << "BasicAuth " << user << " " << password << "\n";
    }
    // The inner block above has closed and flushed the file before the proxy reads it. With -d the
    // proxy stays in the foreground, so the child's pid remains the one to stop.
    child_.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf},
                   std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ready_ = wait_port(port, false, 5s);
}

Microsocks::Microsocks(uint16_t port, const std::string& user, const std::string& password) : port_(port) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) {
        argv.insert(argv.end(), {"-u", user, "-P", password});
    }
    child_.emplace(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ready_ = wait_port(port, false, 5s);
}

TcpServer::TcpServer(Handler handler, bool v6) : handler_(std::move(handler)) {
    sockaddr_storage ss;
    socklen_t len;
    listen_fd_ = loopback_socket(v6, 0, ss, len);
    if (listen_fd_ < 0) return;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listen_fd_, 64) != 0) return;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] {
        for (;;) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stopping_ even when nobody connects.
            int n = poll(&p, 1, 50);
            if (stopping_) return;
            if (n <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accepted_++;
            // The descriptor and its worker are added under one lock, so stop() sees both or
            // neither. The handler owns fd and must close it.
            std::lock_guard<std::mutex> lock(mutex_);
            open_fds_.push_back(fd);
            workers_.emplace_back([this, fd] { handler_(fd); });
        }
    });
}

void TcpServer::stop() {
    // Only the first call does the work, so the destructor after an explicit stop() returns at
    // once.
    if (stopping_.exchange(true)) return;
    // The accept thread ends first: after that no new worker can appear and nothing polls the
    // listening descriptor, which can then be closed.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wake handlers blocked on their connection; they close their own fd.
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined outside the lock, from the swapped-out list. Handlers must return once their
    // connection is shut down, or this waits for them.
    for (auto& w : workers) w.join();
}

TcpServer::~TcpServer() { stop(); }

// server_ is the last member, so it starts after the body, counter and mutex exist and is
// destroyed, joining its handlers, before they go.
HttpServer::HttpServer(std::string body)
    : body_(std::move(body)), server_([this](int fd) { serve(fd); }) {}

std::string HttpServer::last_request_line() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_line_;
}

void HttpServer::serve(int fd) {
    std::string head = recv_head(fd, 10s);
    // A connection that closes without sending anything, as port_accepts makes, isn't counted as a
    // request.
    if (head.empty()) {
        close(fd);
        return;
    }
    requests_++;
    std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_line_ = line;
    }
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    size_t length = 0;
    auto cl = lower.find("\r\ncontent-length:");
    // The matched text is 17 characters long with its leading line break, so parsing starts right
    // after the colon; strtoul skips the space.
    if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    // A client that sent this header may hold its body back until the interim answer arrives, so
    // it goes out before the body is read.
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string reply_body = body_;
    if (line.rfind("POST ", 0) == 0) {
        size_t got = 0;
        char buf[16384];
        set_timeout(fd, 10s);
        while (got < length) {
            // Never asks for more than the declared length: with 20000 declared and 16384
            // received, the next call takes at most 3616. An early close ends the loop, and the
            // reply gives the count received.
            ssize_t n = recv(fd, buf, std::min(sizeof buf, length - got), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        reply_body = std::to_string(got) + "\n";
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body);
    // Ends the sending side first, then drains until the client closes or a receive waits 1 s.
    // Closing with unread input could reset the connection and lose the reply.
    shutdown(fd, SHUT_WR);
    recv_all(fd, 1s);
    close(fd);
}

// Both inbounds share one port number, on IPv4 and IPv6, which is why free_port tests both.
// outbound_json is inserted unchanged, so it must be valid JSON and carry the tag vastel-upstream
// for the final route to find it.
std::string engine_config(uint16_t port, const std::string& outbound_json) {
    std::string p = std::to_string(port);
    return R"({"inbounds":[{"listen":"127.0.0.1","listen_port":)" + p +
           R"(,"tag":"vastel-in-v4","type":"mixed"},{"listen":"::1","listen_port":)" + p +
           R"(,"tag":"vastel-in-v6","type":"mixed"}],"log":{"level":"warn","timestamp":true},"outbounds":[)" +
           outbound_json +
           R"(],"route":{"final":"vastel-upstream","rules":[{"action":"sniff","inbound":["vastel-in-v4","vastel-in-v6"]}]}})";
}

}  // namespace vorlo::testing
