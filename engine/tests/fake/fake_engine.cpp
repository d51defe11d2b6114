// A misbehaving engine program for the supervisor tests. It is started with
// the real engine's arguments and an emptied environment, so it takes its
// orders from files in its working folder (the state folder):
//   fake-check.txt  present: "check" copies it to standard error and exits 1
//   fake-check-order.txt  one order for "check", before the above (its pid
//   goes to fake-check.pid):
//     hang              read the configuration, then never exit
//     hang-unread       never read the configuration and never exit
//     close-and-hang    read the configuration, close standard error, never exit
//     chatter BYTES     write BYTES of error lines before reading, then exit 1
//   fake-run.txt    one order for "run":
//     listen            listen on 127.0.0.1 and ::1 at the configured port
//     v4-only           listen on 127.0.0.1 only
//     never-listen      read the configuration and wait
//     exit N            exit with code N after reading the configuration
//     exit-unread N     exit with code N without reading the configuration
//     hang-unread       never read the configuration and never exit
//     signal N          raise signal N after reading the configuration
//     ignore-term       listen, and ignore SIGTERM
//     crash-after MS    listen, then exit with code 3 after MS milliseconds
//     echo-config       write the configuration to standard error, then listen
//     spam BYTES        write about BYTES of log lines to standard error, then listen
//     print-fds         write the open descriptors to standard error, then listen
//     long-password     write one line longer than 1 MiB whose part around the
//                       1 MiB mark repeats the configured password, then listen
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string read_file(const char* path, bool* found) {
    std::ifstream in(path, std::ios::binary);
    *found = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string read_stdin() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

int config_port(const std::string& config) {
    auto at = config.find("\"listen_port\":");
    if (at == std::string::npos) return 0;
    return std::atoi(config.c_str() + at + 14);
}

void listen_on(int family, int port) {
    int fd = socket(family, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    listen(fd, 16);
}

void err(const std::string& s) {
    std::string line = s;
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = write(2, line.data() + off, line.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

[[noreturn]] void serve_forever() {
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string command = argv[1];
    bool found = false;
    if (command == "check") {
        std::string check_order = read_file("fake-check-order.txt", &found);
        std::istringstream check_words(check_order);
        std::string check_verb;
        long check_arg = 0;
        check_words >> check_verb >> check_arg;
        if (!check_verb.empty()) {
            std::ofstream("fake-check.pid") << getpid() << "\n";
        }
        if (check_verb == "hang-unread") serve_forever();
        if (check_verb == "chatter") {
            std::string line = "checker complaint " + std::string(80, 'c') + "\n";
            for (long written = 0; written < check_arg; written += static_cast<long>(line.size())) err(line);
            read_stdin();
            return 1;
        }
        if (check_verb == "hang" || check_verb == "close-and-hang") {
            read_stdin();
            if (check_verb == "close-and-hang") close(2);
            serve_forever();
        }
        std::string refusal = read_file("fake-check.txt", &found);
        read_stdin();
        if (!found) return 0;
        err(refusal);
        return 1;
    }
    if (command != "run") return 2;

    std::string order = read_file("fake-run.txt", &found);
    std::istringstream words(order);
    std::string verb;
    long arg = 0;
    words >> verb >> arg;
    if (verb.empty()) verb = "listen";

    if (verb == "exit-unread") return static_cast<int>(arg);
    if (verb == "hang-unread") serve_forever();
    std::string config = read_stdin();
    int port = config_port(config);

    if (verb == "exit") return static_cast<int>(arg);
    if (verb == "signal") {
        signal(static_cast<int>(arg), SIG_DFL);
        raise(static_cast<int>(arg));
        return 99;
    }
    if (verb == "never-listen") serve_forever();
    if (verb == "echo-config") err(config + "\n");
    if (verb == "print-file") {
        // The bytes of fake-print.txt, in two writes cut in the middle.
        std::string text = read_file("fake-print.txt", &found);
        err(text.substr(0, text.size() / 2));
        usleep(50000);
        err(text.substr(text.size() / 2));
    }
    if (verb == "spam") {
        std::string line = "WARN fake engine chatter " + std::string(100, 'x') + "\n";
        for (long written = 0; written < arg; written += static_cast<long>(line.size())) err(line);
    }
    if (verb == "long-password") {
        auto at = config.find("\"password\":\"");
        std::string password;
        if (at != std::string::npos) {
            at += 12;
            password = config.substr(at, config.find('"', at) - at);
        }
        std::string line(1048576 - 100, 'x');
        while (line.size() < 1048576 + 9000) line += password + " ";
        err(line + "\n");
    }
    if (verb == "print-fds") {
        std::string fds = "open fds:";
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1) fds += " " + std::to_string(fd);
        err(fds + "\n");
    }
    if (verb == "ignore-term") signal(SIGTERM, SIG_IGN);

    listen_on(AF_INET, port);
    if (verb != "v4-only") listen_on(AF_INET6, port);
    if (verb == "crash-after") {
        usleep(static_cast<useconds_t>(arg) * 1000);
        return 3;
    }
    serve_forever();
}
