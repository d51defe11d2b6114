#include "daemon-macos/rpc/peer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/ucred.h>
#include <sys/un.h>
#endif

#include "base/lossy_utf8.hpp"
#include "os/files.hpp"
#include "os/process_exe.hpp"

namespace vorlo {

Result<void> UidPolicy::verify(const PeerInfo& peer) const {
    if (peer.uid != uid_) {
        return err("PEER_UID_MISMATCH: uid " + std::to_string(peer.uid) + " is not the protected user " +
                   std::to_string(uid_));
    }
    if (!install_gid_) return {};
    const std::uint32_t g = *install_gid_;
    if (peer.gid == g) {
        return err("PEER_FENCED: pid " + std::to_string(peer.pid) + " runs with the install group " +
                   std::to_string(g));
    }
    if (!peer.groups) {
        // Without the group list the peer cannot be told apart from a fenced one.
        return err("PEER_FENCED: the groups of pid " + std::to_string(peer.pid) + " are unknown");
    }
    if (std::find(peer.groups->begin(), peer.groups->end(), g) != peer.groups->end()) {
        return err("PEER_FENCED: pid " + std::to_string(peer.pid) + " is a member of the install group " +
                   std::to_string(g));
    }
    if (!peer.process_gids) {
        return err("PEER_FENCED: the group ids of pid " + std::to_string(peer.pid) + " are unknown");
    }
    if (std::find(peer.process_gids->begin(), peer.process_gids->end(), g) != peer.process_gids->end()) {
        return err("PEER_FENCED: pid " + std::to_string(peer.pid) + " holds the install group " + std::to_string(g) +
                   " as a real or saved group");
    }
    return {};
}

Result<void> InstallUidPolicy::verify(const PeerInfo& peer) const {
    const std::int64_t g = gid_.load();
    const auto gid = g < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(g));
    return UidPolicy(uid_, gid).verify(peer);
}

namespace peer {

namespace {

#ifndef __APPLE__
#ifdef SO_PEERGROUPS
// The supplementary groups the peer held when it connected, kept by the
// socket like the rest of its credentials; none where the kernel keeps none.
std::optional<std::vector<std::uint32_t>> socket_groups(int fd) {
    std::vector<gid_t> buf(32);
    for (int tries = 0; tries < 4; ++tries) {
        auto len = static_cast<socklen_t>(buf.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, buf.data(), &len) == 0) {
            buf.resize(len / sizeof(gid_t));
            return std::vector<std::uint32_t>(buf.begin(), buf.end());
        }
        // Too small a buffer: `len` now tells the size needed.
        if (errno != ERANGE) return std::nullopt;
        buf.resize(len / sizeof(gid_t) + 1);
    }
    return std::nullopt;
}
#endif

// The numbers of one line of /proc/<pid>/status after its name; none when
// one is not a group id.
std::optional<std::vector<std::uint32_t>> status_numbers(const std::string& rest) {
    std::istringstream fields(rest);
    std::vector<std::uint32_t> out;
    unsigned long long g = 0;
    while (fields >> g) {
        if (g > kNoGroup) return std::nullopt;
        out.push_back(static_cast<std::uint32_t>(g));
    }
    if (!fields.eof()) return std::nullopt;
    return out;
}

struct StatusGroups {
    std::optional<std::vector<std::uint32_t>> gids;    // "Gid:": real, effective, saved, file system
    std::optional<std::vector<std::uint32_t>> groups;  // "Groups:": the supplementary ones
};

// Both from one read of /proc/<pid>/status.
StatusGroups status_groups(std::uint32_t pid) {
    StatusGroups out;
    if (pid == 0) return out;
    // Room for the most groups a process can have, each a long number.
    constexpr std::uint64_t kStatusCap = 1u << 20;
    auto text = os::read_file("/proc/" + std::to_string(pid) + "/status", kStatusCap);
    if (!text) return out;
    std::istringstream in(std::move(*text));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Gid:", 0) == 0) {
            out.gids = status_numbers(line.substr(4));
            if (out.gids && out.gids->empty()) out.gids.reset();
        } else if (line.rfind("Groups:", 0) == 0) {
            out.groups = status_numbers(line.substr(7));
        }
    }
    return out;
}
#endif

#ifdef __APPLE__
// libproc.h: proc_pidinfo with PROC_PIDTBSDINFO fills a proc_bsdinfo and
// answers the bytes filled, its whole size when the process was found;
// pbi_gid is the effective group, pbi_rgid the real and pbi_svgid the saved.
std::optional<std::vector<std::uint32_t>> bsd_gids(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    struct proc_bsdinfo info {};
    const int n = ::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE);
    if (n != static_cast<int>(PROC_PIDTBSDINFO_SIZE)) return std::nullopt;
    return std::vector<std::uint32_t>{info.pbi_rgid, info.pbi_gid, info.pbi_svgid};
}
#endif

}  // namespace

std::optional<std::string> pid_path(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    auto exe = os::process_exe(static_cast<pid_t>(pid));
    if (!exe || exe->empty()) return std::nullopt;
    return text::utf8_lossy(exe->native());
}

Result<PeerInfo> peer_info(int fd, bool process_gids) {
    PeerInfo info;
#ifdef __APPLE__
    struct xucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) return err(std::strerror(errno));
    info.uid = cred.cr_uid;
    info.gid = cred.cr_ngroups > 0 ? cred.cr_groups[0] : kNoGroup;
    std::vector<std::uint32_t> rest;
    for (int i = 1; i < cred.cr_ngroups && i < NGROUPS; ++i) rest.push_back(cred.cr_groups[i]);
    info.groups = std::move(rest);
    pid_t pid = 0;
    len = sizeof pid;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) == 0 && pid >= 1) {
        info.pid = static_cast<std::uint32_t>(pid);
    }
    if (process_gids) info.process_gids = bsd_gids(info.pid);
#else
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return err(std::strerror(errno));
    info.uid = cred.uid;
    info.gid = cred.gid;
    if (cred.pid >= 1) info.pid = static_cast<std::uint32_t>(cred.pid);
#ifdef SO_PEERGROUPS
    info.groups = socket_groups(fd);
#endif
    // Read by pid only where the socket cannot tell or the policy asks.
    if (process_gids || !info.groups) {
        auto status = status_groups(info.pid);
        if (process_gids) info.process_gids = std::move(status.gids);
        if (!info.groups) info.groups = std::move(status.groups);
    }
#endif
    info.exe = pid_path(info.pid);
    return info;
}

}  // namespace peer
}  // namespace vorlo
