#pragma once
// What the socket server needs of the daemon core: a command runner behind the
// core lock, and the daemon log.
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "daemon-macos/rpc/peer.hpp"
#include "ipc/commands.hpp"
#include "ipc/frames.hpp"

namespace vorlo {

class Handler {
public:
    virtual ~Handler() = default;
    // Runs one command the core serves (any but "subscribe"); `args` is an
    // object. Called only while the caller holds the core lock. The core
    // reaches its own handler through an rpc::HandlerTable of the same
    // commands (ipc/commands.hpp), so every command let through has one.
    virtual Result<nlohmann::json, RpcError> handle(Command cmd, nlohmann::json args, const PeerInfo& peer) = 0;
    // What a name off the whitelist gets instead of the server's own
    // refusal, when the core refuses everything; asked under the core lock.
    virtual std::optional<RpcError> refuse_unlisted() { return std::nullopt; }
    // The answer to `cmd` as compact JSON text, when the handler keeps one
    // that is still current (a state snapshot); asked without the core lock,
    // from any connection's thread. None: the command goes to handle().
    virtual std::shared_ptr<const std::string> kept_answer(Command, const nlohmann::json& /*args*/) { return nullptr; }
};

class Log {
public:
    virtual ~Log() = default;
    // Appends one line; callable from any thread, never fails toward the caller.
    virtual void line(std::string_view text) = 0;
};

namespace rpc {

// A client's value as a log line may carry it: at most `max_bytes` of it, cut
// at a character boundary, and when longer the mark "…[N bytes]" giving its
// whole length, so that no request can fill the log (which keeps only its
// last two megabytes) with one value.
inline constexpr std::size_t kLoggedValueBytes = 256;
std::string log_value(std::string_view value, std::size_t max_bytes = kLoggedValueBytes);

}  // namespace rpc

// The core and the lock the tick thread and every request take in turn.
struct LockedHandler {
    explicit LockedHandler(std::shared_ptr<Handler> h) : handler(std::move(h)) {}
    std::mutex lock;
    std::shared_ptr<Handler> handler;
};

}  // namespace vorlo
