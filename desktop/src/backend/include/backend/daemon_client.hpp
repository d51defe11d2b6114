#pragma once
// The app's persistent request connection to the daemon socket: one request
// on the wire at a time, a fresh id for every attempt, every answer read
// strictly, and no wait on a daemon the event connection finds silent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "ipc/frames.hpp"
#include "os/fd.hpp"

namespace vorlo {

struct DaemonError {
    // NotAnswering: the daemon holds its socket open but answers nothing
    // (stopped or hung), so the request was not sent or its wait was ended.
    enum class Kind { Rpc, SocketUnavailable, Io, Timeout, NotAnswering };
    Kind kind = Kind::Io;
    RpcError rpc;      // Rpc only
    std::string text;  // Io only

    static DaemonError from_rpc(RpcError e) { return {Kind::Rpc, std::move(e), {}}; }
    static DaemonError socket_unavailable() { return {Kind::SocketUnavailable, {}, {}}; }
    static DaemonError io(std::string t) { return {Kind::Io, {}, std::move(t)}; }
    static DaemonError timeout() { return {Kind::Timeout, {}, {}}; }
    static DaemonError not_answering() { return {Kind::NotAnswering, {}, {}}; }

    // The daemon's detail (or ""), "SOCKET_UNAVAILABLE", "IO:" and the text,
    // "TIMEOUT" or "NOT_ANSWERING".
    std::string detail() const;
    bool operator==(const DaemonError&) const = default;
};

// Whether the daemon answers, as the event connection last found it (the
// subscriber asks it something whenever it has been quiet a while). A
// request waits out its read time-out only for a daemon that answers or of
// which nothing is known yet; one found silent is not waited for.
class DaemonPulse {
public:
    enum class Heard { Unknown, Answering, Silent };
    void set(Heard heard) { heard_.store(heard); }
    Heard heard() const { return heard_.load(); }

private:
    std::atomic<Heard> heard_{Heard::Unknown};
};

class DaemonClient {
public:
    explicit DaemonClient(std::filesystem::path socket_path, std::shared_ptr<const DaemonPulse> pulse = nullptr)
        : socket_path_(std::move(socket_path)), pulse_(std::move(pulse)) {}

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
    // connection and is never sent again. While the pulse says the daemon
    // is silent nothing is sent, and a wait under way ends as soon as it
    // says so: NotAnswering either way.
    Result<nlohmann::json, DaemonError> call(std::string_view cmd, nlohmann::json args,
                                             std::chrono::seconds read_timeout, bool once = false);
    // The same call when no other request holds the connection; nothing
    // (and nothing sent) while one does.
    std::optional<Result<nlohmann::json, DaemonError>> call_if_free(std::string_view cmd, nlohmann::json args,
                                                                    std::chrono::seconds read_timeout);
    // How long the rest of a frame may take once its first byte arrived.
    static constexpr std::chrono::seconds kFrameRest{10};

    // The read time-outs of the app's daemon requests that are not the
    // default's. "health.run" and "health.fix" may take a while on the
    // daemon's side; "state.get" the daemon answers from what it keeps, or
    // builds in well under a second: past kStateWait it is not answering.
    static constexpr std::chrono::seconds kHealthRunTimeout{300};
    static constexpr std::chrono::seconds kHealthFixTimeout{300};
    static constexpr std::chrono::seconds kStateWait{5};

private:
    Result<nlohmann::json, DaemonError> exchange(std::string_view cmd, const nlohmann::json& args,
                                                 std::chrono::seconds read_timeout, bool once);
    bool silent() const { return pulse_ && pulse_->heard() == DaemonPulse::Heard::Silent; }

    std::filesystem::path socket_path_;
    std::shared_ptr<const DaemonPulse> pulse_;
    std::mutex lock_;  // held for one whole exchange; guards conn_
    os::Fd conn_;
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vorlo
