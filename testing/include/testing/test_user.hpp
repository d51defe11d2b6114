#pragma once
// The unprivileged user tests act as, and socket clients that really run as
// that user. Run by root, the tests take the user "nobody" (no account is
// created or changed); run by a normal user, the caller itself, and the
// cases that need a second uid skip.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlo::testing {

struct TestUser {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool cross_uid = false;  // the tests run as root and can act as others
};
TestUser test_user();

// A real and a saved group other than the effective one, as a setgid
// program holds them after switching its effective group.
struct RealSaved {
    std::uint32_t real;
    std::uint32_t saved;
};

// A connection to a Unix socket made by a child process that runs as the
// given uid, gid (effective, and real and saved unless `real_saved` says)
// and extra groups (the groups need root; empty clears them), handed to this
// process. The child lives while the client lives, so a server that looks
// the peer's groups up by pid finds them.
class PeerClient {
public:
    PeerClient(const std::string& socket_path, std::uint32_t uid, std::uint32_t gid,
               const std::vector<std::uint32_t>& groups = {}, std::optional<RealSaved> real_saved = std::nullopt);
    ~PeerClient();
    PeerClient(const PeerClient&) = delete;
    PeerClient& operator=(const PeerClient&) = delete;

    int fd() const { return fd_; }  // -1 when the connection failed
    int pid() const { return pid_; }
    void close();

private:
    int fd_ = -1;
    int pid_ = -1;
    int hold_ = -1;  // the child waits until this closes
};

// A process of the given uid and gid (set only when run by root) that keeps
// opening connections to a Unix socket, one every `every`, holding the
// newest `hold` of them and closing the oldest past that, as a process of
// the user that floods a server with idle connections. It stops and ends
// when the flood goes.
class ConnectionFlood {
public:
    ConnectionFlood(const std::string& socket_path, std::uint32_t uid, std::uint32_t gid, int hold, int every_ms);
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    bool started() const { return pid_ > 0; }
    // Connections made so far.
    int opened();

private:
    int pid_ = -1;
    int stop_ = -1;    // the child ends once this closes
    int report_ = -1;  // a byte for each connection made
    int opened_ = 0;
};

}  // namespace vorlo::testing
