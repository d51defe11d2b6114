// probe-target [ADDRESS [PORT]]: a stand-in for the internet's far end on
// loopback, for fixture runs. The daemon's probes tunnel here through the
// engine and the user's proxy instead of to the Claude API host, and its
// address request fetches "/" here instead of the IP-echo service: an HTTP
// request is answered with the address the connection came from (the
// proxy's side, as an echo service sees the exit), anything else is read
// until it ends. Prints "listening ADDRESS:PORT" once it accepts; port 0
// (the default) takes a free one. Ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "../../sing-box/src/net.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kHeadLimit = 16384;

std::string peer_address(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "unknown";
    char text[INET6_ADDRSTRLEN] = "unknown";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    }
    return text;
}

bool http_request_line(const std::string& head) {
    const auto end = head.find("\r\n");
    const std::string line = head.substr(0, end);
    const auto s1 = line.find(' ');
    const auto s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    return s2 != std::string::npos && line.compare(s2 + 1, 5, "HTTP/") == 0;
}

void serve(int client) {
    standin::set_io_timeout(client, 10s);
    const auto head = standin::read_head(client, kHeadLimit);
    if (head && http_request_line(*head)) {
        const std::string body = peer_address(client) + "\n";
        standin::write_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
    close(client);
}

int usage() {
    std::fputs("usage: probe-target [ADDRESS [PORT]]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3) return usage();
    const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
    unsigned long port = 0;
    if (argc > 2) {
        char* end = nullptr;
        port = std::strtoul(argv[2], &end, 10);
        if (!*argv[2] || *end || port > 65535) return usage();
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string why;
    const int listener = standin::listen_on(address, static_cast<std::uint16_t>(port), why);
    if (listener < 0) {
        std::fprintf(stderr, "probe-target: %s\n", why.c_str());
        return 1;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    const unsigned got = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    const bool v6 = address.find(':') != std::string::npos;
    std::printf("listening %s:%u\n", (v6 ? "[" + address + "]" : address).c_str(), got);
    std::fflush(stdout);

    std::thread([listener] {
        for (;;) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                return;
            }
            std::thread(serve, c).detach();
        }
    }).detach();
    int sig = 0;
    sigwait(&stop, &sig);
    _exit(0);
}
