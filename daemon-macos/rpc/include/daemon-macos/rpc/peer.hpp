#pragma once
// Who is on the other end of a daemon socket connection, and whether that
// process may talk to the daemon.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorlo {

inline constexpr std::uint32_t kNoGroup = 4294967295u;

struct PeerInfo {
    std::optional<std::string> exe;  // executable path, when the system tells it
    std::uint32_t uid = 0;           // effective user id
    std::uint32_t gid = kNoGroup;    // first group of the credentials
    std::uint32_t pid = 0;           // 0 when unknown
    // The peer's other groups; none when they could not be read.
    std::optional<std::vector<std::uint32_t>> groups;
    // The group ids the process holds as the system tells them on being
    // asked, after the connect: real, effective and saved (on Linux also
    // the file-system one). A process may switch its effective group to its
    // real or saved one at any time. None when they could not be read.
    std::optional<std::vector<std::uint32_t>> process_gids;
};

class PeerPolicy {
public:
    virtual ~PeerPolicy() = default;
    // Accept, or a refusal text led by an upper-case reason code. No side effects.
    virtual Result<void> verify(const PeerInfo& peer) const = 0;
    // Whether verify() looks at PeerInfo::process_gids, which take a read
    // by pid to fill (on Linux the formatting of /proc/PID/status, about
    // half the cost of a connection).
    virtual bool reads_process_gids() const { return false; }
};

// Admits the protected user only. With an install group, also refuses any
// process that carries that group in any of its ids (effective, real, saved
// or supplementary): the fenced programs run as the protected user too, and
// must not be able to switch their own fence off, nor connect with another
// group and take the install group back afterwards.
class UidPolicy final : public PeerPolicy {
public:
    explicit UidPolicy(std::uint32_t uid, std::optional<std::uint32_t> install_gid = std::nullopt)
        : uid_(uid), install_gid_(install_gid) {}
    Result<void> verify(const PeerInfo& peer) const override;
    bool reads_process_gids() const override { return install_gid_.has_value(); }

private:
    std::uint32_t uid_;
    std::optional<std::uint32_t> install_gid_;
};

// A UidPolicy whose install group is given once it is known: the daemon can
// start without an install and learn the group when the receipt appears.
// The group can be set while connections are being checked.
class InstallUidPolicy final : public PeerPolicy {
public:
    explicit InstallUidPolicy(std::uint32_t uid) : uid_(uid) {}
    void set_install_gid(std::uint32_t gid) { gid_.store(gid); }
    Result<void> verify(const PeerInfo& peer) const override;
    bool reads_process_gids() const override { return gid_.load() >= 0; }

private:
    std::uint32_t uid_;
    std::atomic<std::int64_t> gid_{-1};  // -1: not known yet
};

namespace peer {

// The credentials of the process connected to a Unix socket; its process
// group ids only when `process_gids`.
Result<PeerInfo> peer_info(int fd, bool process_gids = true);
// The executable path of a process; none for pid 0 or when unknown.
std::optional<std::string> pid_path(std::uint32_t pid);

}  // namespace peer
}  // namespace vorlo
