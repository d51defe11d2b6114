#include "testing/test_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace vorlo::testing {

TestUser test_user() {
    if (::geteuid() != 0) return {static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()), false};
    if (const passwd* pw = ::getpwnam("nobody")) return {pw->pw_uid, pw->pw_gid, true};
    return {65534, 65534, true};
}

namespace {

// Sends one descriptor over a Unix socket.
bool send_fd(int over, int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = buf;
    msg.msg_controllen = sizeof(buf);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    return ::sendmsg(over, &msg, 0) == 1;
}

int recv_fd(int over) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = buf;
    msg.msg_controllen = sizeof(buf);
    if (::recvmsg(over, &msg, 0) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
}

}  // namespace

PeerClient::PeerClient(const std::string& socket_path, std::uint32_t uid, std::uint32_t gid,
                       const std::vector<std::uint32_t>& groups, std::optional<RealSaved> real_saved) {
    // Everything the child needs is made before the fork: a process with
    // threads may not allocate in its child.
    const std::vector<gid_t> extra(groups.begin(), groups.end());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    const bool as_root = ::geteuid() == 0;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return;
    }
    if (pid == 0) {
        ::close(pair[0]);
        bool ok = true;
        if (as_root) {
            const int set = real_saved ? ::setresgid(real_saved->real, gid, real_saved->saved) : ::setgid(gid);
            ok = ::setgroups(extra.size(), extra.data()) == 0 && set == 0 && ::setuid(uid) == 0;
        }
        int s = ok ? ::socket(AF_UNIX, SOCK_STREAM, 0) : -1;
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            send_fd(pair[1], s);
        } else {
            char none = 0;
            (void)!::write(pair[1], &none, 1);
        }
        // Live until the test lets go.
        char byte;
        while (::read(pair[1], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    pid_ = pid;
    hold_ = pair[0];
    fd_ = recv_fd(hold_);
}

void PeerClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

PeerClient::~PeerClient() { close(); }

ConnectionFlood::ConnectionFlood(const std::string& socket_path, std::uint32_t uid, std::uint32_t gid, int hold,
                                 int every_ms) {
    // As for PeerClient: the child only makes system calls.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    const bool as_root = ::geteuid() == 0;
    constexpr int kMaxHeld = 1024;
    if (hold < 1) hold = 1;
    if (hold > kMaxHeld) hold = kMaxHeld;
    int stop[2], report[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(stop[0]);
        ::close(stop[1]);
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {stop[0], stop[1], report[0], report[1]}) ::close(fd);
        return;
    }
    if (pid == 0) {
        ::close(stop[1]);
        ::close(report[0]);
        if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
        int held[kMaxHeld];
        int count = 0, oldest = 0;
        for (;;) {
            pollfd p{stop[0], POLLIN, 0};
            if (::poll(&p, 1, every_ms) != 0) break;  // closed (or readable): the flood is over
            const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) continue;
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                ::close(s);
                continue;
            }
            if (count == hold) {
                ::close(held[oldest]);
                held[oldest] = s;
                oldest = (oldest + 1) % hold;
            } else {
                held[count++] = s;
            }
            const char byte = 1;
            (void)!::write(report[1], &byte, 1);
        }
        ::_exit(0);
    }
    ::close(stop[0]);
    ::close(report[1]);
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    pid_ = pid;
    stop_ = stop[1];
    report_ = report[0];
}

int ConnectionFlood::opened() {
    char buf[256];
    for (ssize_t n; report_ >= 0 && (n = ::read(report_, buf, sizeof buf)) > 0;) opened_ += static_cast<int>(n);
    return opened_;
}

ConnectionFlood::~ConnectionFlood() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (report_ >= 0) ::close(report_);
}

}  // namespace vorlo::testing
