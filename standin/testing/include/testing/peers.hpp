#pragma once
// Real loopback peers for tests: child processes (the stand-in engine,
// tinyproxy, microsocks), a small HTTP server and scripted TCP servers.
// Every peer is stopped when its object goes out of scope.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlo::testing {

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A port that was free on 127.0.0.1 and ::1 a moment ago.
uint16_t free_port();
// Whether a TCP connection to 127.0.0.1 (or ::1) at port succeeds.
bool port_accepts(uint16_t port, bool v6 = false);
bool wait_port(uint16_t port, bool v6, std::chrono::milliseconds timeout);

// Connects to the loopback address; -1 on failure. The caller closes it.
int tcp_connect(uint16_t port, bool v6 = false);
bool send_all(int fd, const std::string& bytes);
// Reads until the peer closes (or the time-out passes).
std::string recv_all(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Reads one HTTP head (up to the blank line), byte by byte.
std::string recv_head(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));

class Child {
public:
    // env entries are "NAME=value"; stdin_text is written and closed when set.
    // The child's standard error (and output) go to log_path when given.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          std::optional<std::string> stdin_text = std::nullopt, const std::string& log_path = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the end; the raw wait status, or none on time-out.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    void stop();  // SIGTERM, then SIGKILL after a second

private:
    int pid_ = -1;
    std::optional<int> status_;
};

// What one run of a program gave.
struct RunResult {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
    std::string err;
};
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& stdin_text);

class Tinyproxy {
public:
    // An HTTP proxy with CONNECT, and Basic auth when a user is given.
    Tinyproxy(uint16_t port, const std::string& user = "", const std::string& password = "");
    uint16_t port() const { return port_; }
    bool ready() const { return ready_; }

private:
    TempDir dir_;
    uint16_t port_;
    std::optional<Child> child_;
    bool ready_ = false;
};

class Microsocks {
public:
    // A SOCKS5 server, with user/password authentication when a user is given.
    Microsocks(uint16_t port, const std::string& user = "", const std::string& password = "");
    uint16_t port() const { return port_; }
    bool ready() const { return ready_; }

private:
    uint16_t port_;
    std::optional<Child> child_;
    bool ready_ = false;
};

// A TCP server on loopback that hands each accepted connection to a handler
// on its own thread.
class TcpServer {
public:
    using Handler = std::function<void(int fd)>;
    explicit TcpServer(Handler handler, bool v6 = false);
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    void stop();

private:
    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_fds_;
};

// An HTTP/1.1 server: GET answers 200 with body(); POST reads the body and
// answers 200 with its size; one request per connection.
class HttpServer {
public:
    explicit HttpServer(std::string body = "hello through the tunnel\n");
    uint16_t port() const { return server_.port(); }
    const std::string& body() const { return body_; }
    int requests() const { return requests_.load(); }
    std::string last_request_line();
    void stop() { server_.stop(); }

private:
    void serve(int fd);
    std::string body_;
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::string last_line_;
    TcpServer server_;
};

// A test engine configuration: the two mixed inbounds on port and the given
// outbound as the route's final.
std::string engine_config(uint16_t port, const std::string& outbound_json);

}  // namespace vorlo::testing
