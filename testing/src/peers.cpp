#include "testing/peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "loopback.hpp"
#include "os/io.hpp"
#include "testing/files.hpp"

namespace vorlo::testing {

using namespace std::chrono_literals;
using detail::loopback;
using detail::set_timeout;

Tinyproxy::Tinyproxy(uint16_t port, const std::string& user, const std::string& password) : port_(port) {
    std::string conf = dir_.str() + "/tinyproxy.conf";
    std::string text = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Critical\n";
    if (!user.empty()) text += "BasicAuth " + user + " " + password + "\n";
    spit(conf, text);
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
    auto listener = os::listen_on(loopback(v6, 0), os::ListenOptions{.backlog = 64});
    if (!listener) return;
    auto bound = os::local_address(listener->get());
    if (!bound) return;
    listener_ = std::move(*listener);
    port_ = bound->port();
    thread_ = std::thread([this] {
        for (;;) {
            pollfd p{listener_.get(), POLLIN, 0};
            int n = poll(&p, 1, 50);
            if (stopping_) return;
            if (n <= 0) continue;
            auto conn = os::accept_connection(listener_.get());
            if (!conn) continue;
            // Handlers close their own descriptor, whose number another
            // thread may then reuse at once; stop() shuts the socket down
            // through a duplicate of ours, closed only once the handler has
            // returned.
            const int watch = ::fcntl(conn->get(), F_DUPFD_CLOEXEC, 0);
            int fd = conn->release();
            accepted_++;
            std::lock_guard<std::mutex> lock(mutex_);
            const std::uint64_t id = next_id_++;
            if (watch >= 0) open_fds_.emplace(id, watch);
            workers_.emplace_back([this, fd, id] {
                handler_(fd);
                std::lock_guard<std::mutex> done(mutex_);
                if (auto it = open_fds_.find(id); it != open_fds_.end()) {
                    ::close(it->second);
                    open_fds_.erase(it);
                }
            });
        }
    });
}

void TcpServer::stop() {
    if (stopping_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    listener_.reset();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Wake handlers blocked on their connection; every descriptor here is
        // still ours, whatever the handlers closed.
        for (const auto& [id, fd] : open_fds_) shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

TcpServer::~TcpServer() { stop(); }

HttpServer::HttpServer(std::string body)
    : body_(std::move(body)), server_([this](int fd) { serve(fd); }) {}

std::string HttpServer::last_request_line() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_line_;
}

void HttpServer::serve(int fd) {
    std::string head = recv_head(fd, 10s);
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
    if (cl != std::string::npos) length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string reply_body = body_;
    if (line.rfind("POST ", 0) == 0) {
        size_t got = 0;
        char buf[16384];
        set_timeout(fd, 10s);
        while (got < length) {
            auto n = os::read_some(fd, buf, std::min(sizeof buf, length - got));
            if (!n || *n == 0) break;
            got += *n;
        }
        reply_body = std::to_string(got) + "\n";
    }
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(reply_body.size()) + "\r\nConnection: close\r\n\r\n" + reply_body);
    shutdown(fd, SHUT_WR);
    recv_all(fd, 1s);
    close(fd);
}

std::string engine_config(uint16_t port, const std::string& outbound_json) {
    std::string p = std::to_string(port);
    return R"({"inbounds":[{"listen":"127.0.0.1","listen_port":)" + p +
           R"(,"tag":"vastel-in-v4","type":"mixed"},{"listen":"::1","listen_port":)" + p +
           R"(,"tag":"vastel-in-v6","type":"mixed"}],"log":{"level":"warn","timestamp":true},"outbounds":[)" +
           outbound_json +
           R"(],"route":{"final":"vastel-upstream","rules":[{"action":"sniff","inbound":["vastel-in-v4","vastel-in-v6"]}]}})";
}

}  // namespace vorlo::testing
