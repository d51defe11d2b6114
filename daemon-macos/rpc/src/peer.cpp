#include "daemon-macos/rpc/peer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/ucred.h>
#include <sys/un.h>
#endif

#include "os/files.hpp"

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
    return {};
}

Result<void> InstallUidPolicy::verify(const PeerInfo& peer) const {
    const std::int64_t g = gid_.load();
    const auto gid = g < 0 ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(g));
    return UidPolicy(uid_, gid).verify(peer);
}

namespace peer {

namespace {

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(const char* s, std::size_t n) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(n);
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = u(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            unsigned char b = u(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
        }
        if (k == len) {
            out.append(s + i, len);
        } else {
            out += kReplacement;
        }
        i += k;
    }
    return out;
}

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

// The supplementary groups from /proc/<pid>/status ("Groups:" line).
std::optional<std::vector<std::uint32_t>> proc_groups(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    // Room for the most groups a process can have, each a long number.
    constexpr std::uint64_t kStatusCap = 1u << 20;
    auto text = os::read_file("/proc/" + std::to_string(pid) + "/status", kStatusCap);
    if (!text) return std::nullopt;
    std::istringstream in(std::move(*text));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Groups:", 0) != 0) continue;
        std::istringstream fields(line.substr(7));
        std::vector<std::uint32_t> out;
        unsigned long long g = 0;
        while (fields >> g) {
            if (g > kNoGroup) return std::nullopt;
            out.push_back(static_cast<std::uint32_t>(g));
        }
        if (!fields.eof()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}
#endif

}  // namespace

std::optional<std::string> pid_path(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    char buf[4096];
#ifdef __APPLE__
    int n = proc_pidpath(static_cast<int>(pid), buf, sizeof buf);
#else
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
#endif
    if (n <= 0) return std::nullopt;
    return utf8_lossy(buf, static_cast<std::size_t>(n));
}

Result<PeerInfo> peer_info(int fd) {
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
    // Read by pid only where the socket cannot tell.
    if (!info.groups) info.groups = proc_groups(info.pid);
#endif
    info.exe = pid_path(info.pid);
    return info;
}

}  // namespace peer
}  // namespace vorlo
