#pragma once
// The daemon's Unix socket server: an accept thread and one thread per
// connection, each checking its peer and then serving framed requests.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

#include "base/result.hpp"
#include "daemon-macos/rpc/event_hub.hpp"
#include "daemon-macos/rpc/peer.hpp"
#include "daemon-macos/rpc/services.hpp"

namespace vorlo {

class RpcServer {
public:
    // Binds the socket at `path` (its folder created when missing, a stale
    // socket removed), gives it `mode` and starts accepting.
    static Result<std::unique_ptr<RpcServer>> start(const std::string& path, mode_t mode,
                                                    std::shared_ptr<LockedHandler> handler,
                                                    std::shared_ptr<EventHub> hub, std::shared_ptr<Log> log,
                                                    std::shared_ptr<const PeerPolicy> policy);

    // Ends the accept thread and removes the socket file. Connections already
    // accepted go on until their clients close; they share ownership of the
    // handler, hub, log and policy, so those outlive the server as needed.
    void stop();
    ~RpcServer();

    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

private:
    RpcServer() = default;

    std::string path_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread accept_;
    // Identity of the socket file we bound, so that stopping never removes
    // the socket of a newer server on the same path.
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

namespace rpc {

// The body of one connection thread; owns and closes `fd`.
void serve_connection(std::uint64_t n, int fd, std::shared_ptr<LockedHandler> handler,
                      std::shared_ptr<EventHub> hub, std::shared_ptr<const PeerPolicy> policy,
                      std::shared_ptr<Log> log);

}  // namespace rpc
}  // namespace vorlo
