// A process of the protected user that floods the daemon's socket, for the
// server's tests. It runs until its standard input ends and writes a line to
// standard output once its flood stands ("ready") and each time the server
// closed one of its connections and it opened another ("reopened").
//
//   flood_client unread PATH CONNECTIONS REQUESTS
//       CONNECTIONS connections that each send REQUESTS state.get and never
//       read an answer; one closed is opened again at once.
//   flood_client resubscribe PATH
//       one connection subscribed, reading its events; closed, it
//       subscribes again at once.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/frames.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "os/socket.hpp"

namespace {

using namespace vorlo;
using namespace std::chrono_literals;

void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A connection with `bytes` sent; an invalid one when the server did not
// take it.
os::Fd open_with(const os::SocketAddress& address, const std::string& bytes) {
    auto fd = os::connect_within(address, os::Deadline::after(5s));
    if (!fd) return os::Fd();
    if (!os::write_all(fd->get(), bytes, os::Deadline::after(5s))) return os::Fd();
    return std::move(*fd);
}

std::string frames(const char* cmd, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += *rpc::encode_frame(Request{static_cast<std::uint64_t>(i + 1), cmd, nullptr});
    return out;
}

// Waits on standard input and `fds` (for `events`); false once the input has ended.
bool wait(std::vector<pollfd>& fds) {
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) >= 0) break;
    }
    return fds[0].revents == 0;
}

int unread(const os::SocketAddress& address, int count, int requests) {
    const std::string burst = frames("state.get", requests);
    std::vector<os::Fd> conns;
    for (int i = 0; i < count; ++i) conns.push_back(open_with(address, burst));
    say("ready");
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, pollfd{0, POLLIN, 0});
        // No events asked for: only the end of a connection wakes the wait.
        for (const auto& c : conns) fds.push_back(pollfd{c.get(), 0, 0});
        if (!wait(fds)) return 0;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (conns[i].valid() && fds[i + 1].revents == 0) continue;
            conns[i] = open_with(address, burst);
            say("reopened");
        }
    }
}

int resubscribe(const os::SocketAddress& address) {
    const std::string subscribe = frames("subscribe", 1);
    os::Fd conn = open_with(address, subscribe);
    say("ready");
    std::vector<pollfd> fds;
    char buf[65536];
    for (;;) {
        fds = {pollfd{0, POLLIN, 0}, pollfd{conn.get(), POLLIN, 0}};
        if (!wait(fds)) return 0;
        if (conn.valid() && fds[1].revents == 0) continue;
        if (conn.valid() && ::read(conn.get(), buf, sizeof buf) > 0) continue;
        conn = open_with(address, subscribe);
        say("reopened");
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 3) return 64;
    auto address = os::SocketAddress::unix_path(argv[2]);
    if (!address) return 64;
    const std::string mode = argv[1];
    if (mode == "unread" && argc == 5) return unread(*address, std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "resubscribe" && argc == 3) return resubscribe(*address);
    return 64;
}
