// A stand-in for the sing-box engine program, written for this project's
// tests: "version", "check" and "run" as the daemon calls them. It listens on
// the configured mixed inbounds (HTTP CONNECT, plain HTTP proxying and SOCKS5)
// and relays through the route's final outbound when that is a socks or http
// upstream; other protocols get a refusal and one log line.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "config.hpp"
#include "net.hpp"

#ifndef STANDIN_VERSION
// A definition passed in by the build takes precedence; whichever value applies is what the
// version command prints.
#define STANDIN_VERSION "1.13.0"
#endif

namespace standin {
namespace {

using namespace std::chrono_literals;
// Bounds each address, not the whole dial: connect_to takes a new deadline for every resolved
// address it tries, so a name with three silent addresses can take about 30 seconds.
constexpr auto kDialTimeout = 10s;
// Set as a socket timeout, so it limits each blocking send or receive rather than the handshake as
// a whole. relay() lifts it once the tunnel is up, because an idle tunnel is normal.
constexpr auto kHandshakeTimeout = 10s;

std::mutex log_mutex;

// Connection threads log concurrently. The lock keeps lines whole and also covers std::localtime,
// whose result points to storage shared by the process, so the formatting has to stay inside it.
void log_line(const char* level, const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "%s %s %s\n", stamp, level, text.c_str());
    std::fflush(stderr);
}

// Returns the exit status as well, so main can write "return usage()". Status 2 marks a bad
// command line; 1 is used for a refused configuration or a failed start.
int usage() {
    std::fputs("usage: sing-box version | check -c stdin [--disable-color] | "
               "run -c stdin [--disable-color] [-D dir]\n",
               stderr);
    return 2;
}

// Reads until end of file, so check and run do nothing until the caller closes its end of the
// pipe.
std::string read_stdin() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Where a client wants to go. The host is a name or an IP address in text form, with IPv6 held
// without brackets; code that builds an authority has to add them again.
struct Target {
    std::string host;
    uint16_t port = 0;
};

// "host:port" or "[v6]:port".
bool parse_authority(const std::string& a, Target& t) {
    std::string host, port;
    if (!a.empty() && a[0] == '[') {
        auto close = a.find(']');
        // The bracket must be followed by a colon. For "[::1]:443" the bracket closes at index 4,
        // so the host is the 3 characters from index 1 and the port starts at index 6.
        if (close == std::string::npos || close + 1 >= a.size() || a[close + 1] != ':') return false;
        host = a.substr(1, close - 1);
        port = a.substr(close + 2);
    } else {
        // The last colon separates the port, so everything before it belongs to the host.
        auto colon = a.rfind(':');
        if (colon == std::string::npos) return false;
        host = a.substr(0, colon);
        port = a.substr(colon + 1);
    }
    // At most five digits means the sum below cannot pass 99999, so it cannot overflow before the
    // range check.
    if (host.empty() || port.empty() || port.size() > 5) return false;
    unsigned long p = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) return false;
    // The target is written only after every check has passed; a refused authority leaves it as it
    // was.
    t.host = host;
    t.port = static_cast<uint16_t>(p);
    return true;
}

// Runs the SOCKS5 client handshake and returns a socket positioned at the first tunnel byte, which
// the caller then owns. On failure it returns -1 with the reason in why, and the socket is already
// closed.
int dial_socks5(const Upstream& up, const Target& t, std::string& why) {
    int fd = connect_to(up.server, up.port, kDialTimeout, why);
    if (fd < 0) return -1;
    set_io_timeout(fd, kHandshakeTimeout);
    // Every failure after the connection is made goes through here, so that the descriptor is
    // closed exactly once and the message names the upstream.
    auto fail = [&](const std::string& w) {
        why = "socks5 upstream " + up.server + ":" + std::to_string(up.port) + ": " + w;
        close(fd);
        return -1;
    };
    bool auth = up.username.has_value();
    // The explicit lengths are needed because the messages contain zero bytes, at which a plain C
    // string would end. With a username two methods are offered, none (0) and username/password
    // (2); otherwise only none.
    std::string greet = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    unsigned char r2[2];
    if (!write_all(fd, greet) || !read_exact(fd, r2, 2)) return fail("greeting failed");
    if (r2[0] != 5) return fail("not a SOCKS5 server");
    // The server picks the method. Method 2 counts only if it was offered; if the server picks it
    // without a username being configured, the branch below refuses it like any other nonzero
    // choice.
    if (r2[1] == 2 && auth) {
        std::string u = *up.username, p = up.password.value_or("");
        // Each length travels in a single byte, so a longer value could not be encoded.
        if (u.size() > 255 || p.size() > 255) return fail("credentials too long");
        std::string req;
        // The username/password exchange has its own version number, 1, separate from the 5 of
        // SOCKS itself.
        req.push_back(1);
        req.push_back(static_cast<char>(u.size()));
        req += u;
        req.push_back(static_cast<char>(p.size()));
        req += p;
        if (!write_all(fd, req) || !read_exact(fd, r2, 2)) return fail("authentication failed");
        if (r2[1] != 0) return fail("authentication rejected");
    } else if (r2[1] != 0) {
        return fail("no acceptable authentication method");
    }
    if (t.host.size() > 255) return fail("target host too long");
    // Address type 3 is a domain name. The host is sent as text in this form even when it is an IP
    // address, so name resolution is left to the upstream.
    std::string req("\x05\x01\x00\x03", 4);
    req.push_back(static_cast<char>(t.host.size()));
    req += t.host;
    // The port goes out high byte first: 443 is 0x01BB, sent as 0x01 and then 0xBB.
    req.push_back(static_cast<char>(t.port >> 8));
    req.push_back(static_cast<char>(t.port & 0xFF));
    unsigned char rep[4];
    if (!write_all(fd, req) || !read_exact(fd, rep, 4)) return fail("connect request failed");
    if (rep[0] != 5 || rep[1] != 0) return fail("connect refused, reply " + std::to_string(rep[1]));
    // The reply ends with the bound address and a two-byte port. Nothing here uses them, but they
    // must be read off the socket or they would reach the client as the first bytes of the tunnel.
    size_t rest = 0;
    if (rep[3] == 1) {
        rest = 4 + 2;
    } else if (rep[3] == 4) {
        rest = 16 + 2;
    } else if (rep[3] == 3) {
        unsigned char n;
        if (!read_exact(fd, &n, 1)) return fail("short reply");
        rest = n + 2u;
    } else {
        return fail("bad reply address type");
    }
    // Large enough for the longest case, a 255-byte name plus two port bytes, 257 in all.
    char skip[300];
    if (!read_exact(fd, skip, rest)) return fail("short reply");
    return fd;
}

// Opens a tunnel with an HTTP CONNECT request. It follows the same contract as dial_socks5: a
// descriptor owned by the caller, or -1 with why set and the socket closed.
int dial_http(const Upstream& up, const Target& t, std::string& why) {
    int fd = connect_to(up.server, up.port, kDialTimeout, why);
    if (fd < 0) return -1;
    set_io_timeout(fd, kHandshakeTimeout);
    // A colon in the host can only mean IPv6 here, which needs brackets to keep the port apart:
    // "::1" with port 443 becomes "[::1]:443".
    std::string authority = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    authority += ":" + std::to_string(t.port);
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (up.username) {
        req += "Proxy-Authorization: Basic " +
               vorlo::base64::encode(*up.username + ":" + up.password.value_or("")) + "\r\n";
    }
    req += "\r\n";
    // read_head stops right after the blank line, so bytes the target sends early stay in the
    // socket for relay().
    auto head = write_all(fd, req) ? read_head(fd, 16384) : std::nullopt;
    std::string prefix = "http upstream " + up.server + ":" + std::to_string(up.port) + ": ";
    if (!head) {
        why = prefix + "no answer to CONNECT";
        close(fd);
        return -1;
    }
    std::string line = head->substr(0, head->find('\n'));
    auto sp = line.find(' ');
    // The status is the three characters after the first space: "HTTP/1.1 200 OK" gives "200".
    // Without a space the code is empty and the answer counts as a refusal.
    std::string code = sp == std::string::npos ? "" : line.substr(sp + 1, 3);
    if (line.rfind("HTTP/", 0) != 0 || code != "200") {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        why = prefix + "CONNECT refused: " + line;
        close(fd);
        return -1;
    }
    return fd;
}

// Serves one client connection per call of serve(): it detects the protocol, reads the target,
// dials the upstream, answers the client and relays. All connection threads share one Engine
// without a lock, which works because the methods are const and the configuration is not changed
// after construction.
class Engine {
public:
    explicit Engine(Config cfg) : cfg_(std::move(cfg)) {}

    // Opens the upstream tunnel to the target, or -1 with the reason.
    int dial(const Target& t, std::string& why) const {
        // Checks for a detour before the type, so a socks or http upstream that is reached through
        // another outbound is refused instead of being dialled directly.
        const Upstream& up = cfg_.upstream;
        if (up.detoured) {
            why = "outbound/" + up.type + "[" + up.tag + "]: detours are not supported by this engine";
            return -1;
        }
        if (up.type == "socks") return dial_socks5(up, t, why);
        if (up.type == "http") return dial_http(up, t, why);
        why = "outbound/" + up.type + "[" + up.tag + "]: protocol not supported by this engine";
        return -1;
    }

    // Owns the client descriptor and closes it on every path; the two handlers must return without
    // closing it.
    void serve(int client) const {
        set_io_timeout(client, kHandshakeTimeout);
        unsigned char first;
        // Peeking leaves the byte in the socket, so the chosen handler still reads its message
        // from the start. A SOCKS5 greeting begins with the version byte 5, which no HTTP method
        // can begin with. End of file or a timeout just closes the connection.
        if (recv(client, &first, 1, MSG_PEEK) == 1) {
            if (first == 5) {
                serve_socks5(client);
            } else {
                serve_http(client);
            }
        }
        close(client);
    }

private:
    // Follows the SOCKS5 server order: greeting, method choice, request, dial, reply, relay. The
    // success reply is sent only after the upstream tunnel is open, so a client never sees success
    // for a failed dial.
    void serve_socks5(int client) const {
        unsigned char hdr[2];
        if (!read_exact(client, hdr, 2)) return;
        unsigned char methods[255];
        if (!read_exact(client, methods, hdr[1])) return;
        bool none_ok = false;
        // The client lists up to 255 methods; the one served here is 0, no authentication. If it
        // is not in the list, the answer 0xFF tells the client that no method is acceptable.
        for (unsigned i = 0; i < hdr[1]; i++) none_ok = none_ok || methods[i] == 0;
        if (!none_ok) {
            write_all(client, "\x05\xFF", 2);
            return;
        }
        if (!write_all(client, "\x05\x00", 2)) return;
        unsigned char req[4];
        if (!read_exact(client, req, 4) || req[0] != 5) return;
        Target t;
        unsigned char addr[256];
        // All three address forms end up as text in t.host, so the dial functions need not know
        // how the client wrote the address.
        if (req[3] == 1) {
            if (!read_exact(client, addr, 4)) return;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, addr, text, sizeof text);
            t.host = text;
        } else if (req[3] == 4) {
            if (!read_exact(client, addr, 16)) return;
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, addr, text, sizeof text);
            t.host = text;
        } else if (req[3] == 3) {
            unsigned char n;
            if (!read_exact(client, &n, 1) || !read_exact(client, addr, n)) return;
            t.host.assign(reinterpret_cast<char*>(addr), n);
        } else {
            // Reply code 8 means the address type is not supported. The ten bytes are version,
            // code, a reserved byte, address type 1, then a zero IPv4 address and port; the length
            // is explicit because of the zeros.
            write_all(client, std::string("\x05\x08\x00\x01\0\0\0\0\0\0", 10));
            return;
        }
        unsigned char port[2];
        if (!read_exact(client, port, 2)) return;
        t.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
        // Command 1 is CONNECT; others get reply code 7, command not supported. The check comes
        // after the address and port have been read, so the whole request is consumed before the
        // answer.
        if (req[1] != 1) {
            write_all(client, std::string("\x05\x07\x00\x01\0\0\0\0\0\0", 10));
            return;
        }
        std::string why;
        int up = dial(t, why);
        if (up < 0) {
            log_line("ERROR", "inbound/socks: " + t.host + ":" + std::to_string(t.port) + ": " + why);
            write_all(client, std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
            return;
        }
        // Once dial() has succeeded this method owns the upstream descriptor, and closes it
        // whether or not the reply could be written.
        if (write_all(client, std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10))) relay(client, up);
        close(up);
    }

    // Handles CONNECT and plain proxy requests with one dial and relay path. They differ in the
    // last step: CONNECT answers the client itself, while a plain request is rewritten and sent
    // upstream, and the answer arrives through relay().
    void serve_http(int client) const {
        auto head = read_head(client, 65536);
        if (!head) return;
        std::string line = head->substr(0, head->find('\n'));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto s1 = line.find(' ');
        // If the first space is absent, s2 becomes npos too, so the one check below covers both
        // malformed cases.
        auto s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
        if (s2 == std::string::npos) {
            write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string method = line.substr(0, s1), uri = line.substr(s1 + 1, s2 - s1 - 1),
                    version = line.substr(s2 + 1);
        Target t;
        std::string forward;  // the request to pass on for plain proxying
        if (method == "CONNECT") {
            if (!parse_authority(uri, t)) {
                write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                return;
            }
        } else {
            if (uri.rfind("http://", 0) != 0) {
                write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            std::string rest = uri.substr(7);
            auto slash = rest.find_first_of("/?#");
            std::string authority = rest.substr(0, slash);
            std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
            if (path[0] != '/') path = "/" + path;
            // Adds the default port where none was given: "example.com" becomes "example.com:80"
            // and "[::1]" becomes "[::1]:80". An empty authority turns into ":80", which
            // parse_authority refuses for its empty host.
            if (authority.find(':') == std::string::npos ||
                (authority[0] == '[' && authority.back() == ']'))
                authority += ":80";
            if (!parse_authority(authority, t)) {
                write_all(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            // The request line is rebuilt with the path alone, the form a web server expects,
            // since the proxy hop ends here.
            forward = method + " " + path + " " + version + "\r\n";
            size_t pos = head->find('\n') + 1;
            while (pos < head->size()) {
                size_t end = head->find('\n', pos);
                std::string h = head->substr(pos, end - pos + 1);
                pos = end + 1;
                std::string lower;
                for (char c : h) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
                // These headers concern the connection between client and proxy, so they are not
                // passed on. Names are compared in lower case because header names ignore case.
                if (lower.rfind("proxy-", 0) == 0 || lower.rfind("connection:", 0) == 0) continue;
                if (h == "\r\n" || h == "\n") {
                    // Asks the server to close after one response. Later requests on the same
                    // client connection would pass through relay() without being parsed or
                    // rewritten. A request body is not read here; it stays in the socket and
                    // relay() forwards it.
                    forward += "Connection: close\r\n\r\n";
                    break;
                }
                forward += h;
            }
        }
        std::string why;
        int up = dial(t, why);
        if (up < 0) {
            log_line("ERROR", "inbound/mixed: " + t.host + ":" + std::to_string(t.port) + ": " + why);
            write_all(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        bool ok = method == "CONNECT" ? write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")
                                      : write_all(up, forward);
        if (ok) relay(client, up);
        close(up);
    }

    Config cfg_;
};

// Runs the same load_config as cmd_run, so both commands accept and refuse the same documents.
// Success prints nothing and returns 0.
int cmd_check() {
    std::string reason;
    std::string text = read_stdin();
    if (!load_config(text, reason)) {
        std::fprintf(stderr, "FATAL check: %s\n", reason.c_str());
        return 1;
    }
    return 0;
}

int cmd_run() {
    std::string reason;
    std::string text = read_stdin();
    auto cfg = load_config(text, reason);
    if (!cfg) {
        log_line("FATAL", "start: " + reason);
        return 1;
    }
    // Block the stop signals everywhere; the main thread waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // New threads inherit the signal mask, so this has to come before the first thread is created;
    // otherwise a stop signal could be delivered to a worker and end the process before sigwait
    // sees it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Writing to a peer that has closed would otherwise kill the whole process; with the signal
    // ignored the write fails and only that connection ends.
    signal(SIGPIPE, SIG_IGN);

    // All listeners are opened before any of them accepts, so a port that cannot be bound ends the
    // start before any client has been served.
    std::vector<int> listeners;
    for (const Listener& l : cfg->listeners) {
        int fd = listen_on(l.address, l.port, reason);
        if (fd < 0) {
            log_line("FATAL", "start: inbound/mixed[" + l.tag + "]: " + reason);
            return 1;
        }
        listeners.push_back(fd);
    }
    const Upstream& up = cfg->upstream;
    if (cfg->debug) {
        std::string creds;
        if (up.username) creds += " username=" + *up.username;
        if (up.password) creds += " password=" + *up.password;
        log_line("DEBUG", "outbound/" + up.type + "[" + up.tag + "]: " + up.server + ":" +
                              std::to_string(up.port) + creds);
    }
    // Detached threads may use the engine until the last moment, so it is never freed. Being
    // static, it is reachable from the lambdas without capture.
    static Engine* engine = new Engine(*cfg);  // lives until the process ends
    for (size_t i = 0; i < listeners.size(); i++) {
        int lfd = listeners[i];
        std::thread([lfd] {
            for (;;) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    // These errors do not mean the listener is broken. When descriptors run out
                    // the pending connection stays queued, so retrying at once would spin; the
                    // pause gives other connections time to close. Any other error ends this
                    // listener's thread.
                    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(50ms);
                        continue;
                    }
                    return;
                }
                // One thread per connection, since the handlers block. The descriptor is captured
                // by value and serve() closes it.
                std::thread([c] { engine->serve(c); }).detach();
            }
        }).detach();
        log_line("INFO", "inbound/mixed[" + cfg->listeners[i].tag + "]: tcp server started at " +
                             cfg->listeners[i].address + ":" + std::to_string(cfg->listeners[i].port));
    }
    log_line("INFO", "sing-box started");
    int sig = 0;
    // Takes the signal blocked above as an ordinary return value, so shutdown runs as normal code
    // on the main thread.
    sigwait(&stop, &sig);
    log_line("INFO", "sing-box stopped");
    std::fflush(stderr);
    // Leaves without running static destructors or exit handlers, because detached threads may
    // still be using those objects. Open connections are cut off by the process ending.
    _exit(0);
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return standin::usage();
    if (args[0] == "version") {
        std::printf("sing-box version %s\n\nEnvironment: stand-in\n", STANDIN_VERSION);
        return 0;
    }
    if (args[0] != "check" && args[0] != "run") return standin::usage();
    bool from_stdin = false;
    for (size_t i = 1; i < args.size(); i++) {
        // The option needs a value after it: a trailing "-c" fails this test and falls through to
        // the usage message. The value is consumed by the increment inside.
        if (args[i] == "-c" && i + 1 < args.size()) {
            if (args[++i] != "stdin") {
                std::fputs("FATAL this engine reads its configuration from stdin only\n", stderr);
                return 2;
            }
            from_stdin = true;
        } else if (args[i] == "-D" && i + 1 < args.size()) {
            // The directory changes as soon as the option is parsed, before the configuration is
            // read.
            if (chdir(args[++i].c_str()) != 0) {
                std::fprintf(stderr, "FATAL working directory %s: %s\n", args[i].c_str(), std::strerror(errno));
                return 1;
            }
        } else if (args[i] != "--disable-color") {
            return standin::usage();
        }
    }
    if (!from_stdin) return standin::usage();
    return args[0] == "check" ? standin::cmd_check() : standin::cmd_run();
}
