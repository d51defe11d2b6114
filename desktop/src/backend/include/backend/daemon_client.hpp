#pragma once
// The app's persistent request connection to the daemon socket: one request
// on the wire at a time, a fresh id for every attempt, every answer read
// strictly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/frames.hpp"
#include "os/fd.hpp"

namespace vorlo {

struct DaemonError {
    enum class Kind { Rpc, SocketUnavailable, Io, Timeout };
    Kind kind = Kind::Io;
    RpcError rpc;      // Rpc only
    std::string text;  // Io only

    static DaemonError from_rpc(RpcError e) { return {Kind::Rpc, std::move(e), {}}; }
    static DaemonError socket_unavailable() { return {Kind::SocketUnavailable, {}, {}}; }
    static DaemonError io(std::string t) { return {Kind::Io, {}, std::move(t)}; }
    static DaemonError timeout() { return {Kind::Timeout, {}, {}}; }

    // The daemon's detail (or ""), "SOCKET_UNAVAILABLE", "IO:" and the text,
    // or "TIMEOUT".
    std::string detail() const;
    bool operator==(const DaemonError&) const = default;
};

class DaemonClient {
public:
    explicit DaemonClient(std::filesystem::path socket_path) : socket_path_(std::move(socket_path)) {}

    const std::filesystem::path& socket_path() const { return socket_path_; }

    // A close-on-exec stream to the socket that never raises SIGPIPE, with a
    // 3 s send time-out. No socket file, no access or no listener is
    // SocketUnavailable; anything else Io with the failure kind's text. Also
    // the rest of the app's probe of whether the daemon answers.
    static Result<os::Fd, DaemonError> connect(const std::filesystem::path& socket_path);
    // How long one write to the daemon socket may block.
    static constexpr std::chrono::seconds kSendTimeout{3};

    // Sends one request (args as given) and waits for its response, each
    // wait bounded by the read time-out. A connection that fails before any
    // byte of an answer arrived is tried once more on a fresh connection;
    // once an answer has begun the request is never sent again, since the
    // daemon has acted on it. `once`: a request that must not be repeated
    // (the daemon may act before it can answer) goes out on a fresh
    // connection and is never sent again.
    Result<nlohmann::json, DaemonError> call(std::string_view cmd, nlohmann::json args,
                                             std::chrono::seconds read_timeout, bool once = false);

private:
    std::filesystem::path socket_path_;
    std::mutex lock_;  // held for one whole exchange; guards conn_
    os::Fd conn_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vorlo
