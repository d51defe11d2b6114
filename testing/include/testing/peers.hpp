#pragma once
// Real loopback peers for tests: tinyproxy, microsocks, a small HTTP server
// and scripted TCP servers. Every peer is stopped when its object goes out of
// scope. The folder, port and child helpers they use come along.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/fd.hpp"
#include "testing/children.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo::testing {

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
    os::Fd listener_;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    // A duplicate of each connection whose handler is still running, by
    // connection; closed as the handler returns.
    std::map<std::uint64_t, int> open_fds_;
    std::uint64_t next_id_ = 0;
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
