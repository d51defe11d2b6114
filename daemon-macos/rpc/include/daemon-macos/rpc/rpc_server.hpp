#pragma once
// The daemon's Unix socket server: threads that take turns accepting, each
// checking the peer it accepted and then serving that connection's framed
// requests itself.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "base/result.hpp"
#include "daemon-macos/rpc/event_hub.hpp"
#include "daemon-macos/rpc/peer.hpp"
#include "daemon-macos/rpc/services.hpp"
#include "os/fd.hpp"

namespace vorlo {

// What any local process can make the server hold. The socket is open to every
// account, so none of these may grow with the number of clients.
struct ServerLimits {
    // Accepted peers served at once, each counted until its descriptor is
    // closed. One more takes a place of the process holding the most (the
    // newcomer counted among its own), whatever its connections are doing:
    // of its connections the one that has waited longest on its peer (for
    // its next frame, inside one, or for it to read a reply), else the
    // oldest that has sent nothing yet, else one about to read or running a
    // request, its subscribed ones last. The app keeps one connection and
    // one subscription out of this. When there is none to take, the
    // newcomer is closed unread.
    std::size_t max_connections = 64;
    // Subscribed connections among them. One more subscription closes the
    // newest of the process holding the most, so subscriptions never take
    // the places requests need, and a process that floods them closes only
    // its own; never the app's one subscription.
    std::size_t max_subscriptions = 8;
    // How long an accepted peer has from the first byte of a frame to its
    // last; a connection still inside the frame then is closed. Bytes that
    // trickle in never give it more time.
    std::chrono::milliseconds frame_read{10000};
    // How long an accepted peer may wait between frames before it is
    // closed; a subscribed connection, which only reads, has no such limit.
    std::chrono::milliseconds idle_limit{60000};
    // Refused peers being answered at once; one more is closed unread, so
    // refused peers never take the places of accepted ones.
    std::size_t max_refused = 4;
    // How long a refused peer has to send its first frame (and to take the
    // refusal).
    std::chrono::milliseconds refused_read{2000};

    // Descriptors the server holds besides its connections: the listener,
    // its wake pipe, the event sender's pipe, the spare kept against a full
    // descriptor table, the peer being checked and the refused peers being
    // answered.
    std::size_t own_descriptors() const { return 1 + 2 + 2 + 1 + 1 + max_refused; }
    // These limits with the connection cap lowered, when needed, so that the
    // server fits in `limit` descriptors of which `others` are needed by the
    // rest of the process: a cap the limit cannot hold would leave new peers
    // to fail in accept (EMFILE) before the cap ever makes room. At least
    // two connections (the app's requests and its events), and the
    // subscriptions kept below the connection cap.
    ServerLimits fitted(std::size_t limit, std::size_t others) const;
};

struct ServerConfig {
    std::string path;  // normally rpc::socket_path of the install id
    mode_t mode = 0666;
    std::shared_ptr<LockedHandler> handler;
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<Log> log;
    std::shared_ptr<const PeerPolicy> policy;
    ServerLimits limits;
    // The app's executable: a peer running it (as the system names the
    // peer's executable, links resolved) keeps one connection and one
    // subscription whatever other processes hold. None: no peer is the app.
    std::optional<std::filesystem::path> app;
};

class RpcServer {
public:
    // Binds the socket at `config.path` (its folder created when missing, a
    // stale socket removed), gives it `config.mode` and starts accepting.
    static Result<std::unique_ptr<RpcServer>> start(ServerConfig config);

    // Stops accepting, closes the listener and removes the socket file.
    // Connections already accepted go on until their clients close; they
    // share ownership of the configuration and its services, so those
    // outlive the server as needed.
    void stop();
    ~RpcServer();

    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    struct Shared;

private:
    RpcServer() = default;

    std::string path_;
    std::shared_ptr<Shared> shared_;
    // Identity of the socket file we bound, so that stopping never removes
    // the socket of a newer server on the same path.
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace vorlo
