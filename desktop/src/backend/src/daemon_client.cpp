#include "backend/daemon_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <optional>

#include "backend/wire_readers.hpp"
#include "os/deadline.hpp"
#include "os/error.hpp"
#include "os/io.hpp"
#include "os/socket.hpp"

namespace vorlo {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How often a wait for an answer looks at the pulse.
constexpr std::chrono::milliseconds kPulseCheck{200};

void set_send_timeout(int fd) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(DaemonClient::kSendTimeout.count());
    // Best effort: the write below is bounded by its own deadline anyway.
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A transport failure: what the caller sees, and whether the request may be
// sent again.
struct TransportFailure {
    DaemonError error;
    bool retryable = false;
};

TransportFailure transport_failure(const FrameError& e, bool during_write) {
    switch (e.kind) {
        case FrameError::Kind::TimedOut: return {DaemonError::timeout(), false};
        case FrameError::Kind::Closed: return {DaemonError::io("CLOSED"), true};
        case FrameError::Kind::Io:
            // Nothing of an answer arrived: the daemon went away before
            // acting (the restart the retry exists for).
            return {DaemonError::io(e.text()), during_write || !e.started};
        case FrameError::Kind::TooLarge:
        case FrameError::Kind::Json: return {DaemonError::io(e.text()), false};
    }
    return {DaemonError::io(e.text()), false};
}

}  // namespace

std::string DaemonError::detail() const {
    switch (kind) {
        case Kind::Rpc: return rpc.detail.value_or("");
        case Kind::SocketUnavailable: return "SOCKET_UNAVAILABLE";
        case Kind::Io: return "IO:" + text;
        case Kind::Timeout: return "TIMEOUT";
        case Kind::NotAnswering: return "NOT_ANSWERING";
    }
    return "IO:" + text;
}

Result<os::Fd, DaemonError> DaemonClient::connect(const std::filesystem::path& socket_path) {
    auto address = os::SocketAddress::unix_path(socket_path.native());
    // A path too long for the address, or holding a NUL, is invalid input.
    if (!address) return unexpected(DaemonError::io(std::string(os::error_kind_text(EINVAL))));
    auto fd = os::connect_within(*address, os::Deadline::after(kSendTimeout));
    if (!fd) {
        const int e = fd.error().err;
        if (e == ENOENT || e == EACCES || e == EPERM || e == ECONNREFUSED)
            return unexpected(DaemonError::socket_unavailable());
        return unexpected(DaemonError::io(std::string(os::error_kind_text(e))));
    }
    set_send_timeout(fd->get());
    return std::move(*fd);
}

Result<json, DaemonError> DaemonClient::call(std::string_view cmd, json args, std::chrono::seconds read_timeout,
                                             bool once) {
    std::lock_guard lock(lock_);
    return exchange(cmd, args, read_timeout, once);
}

std::optional<Result<json, DaemonError>> DaemonClient::call_if_free(std::string_view cmd, json args,
                                                                   std::chrono::seconds read_timeout) {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return exchange(cmd, args, read_timeout, false);
}

Result<json, DaemonError> DaemonClient::exchange(std::string_view cmd, const json& args,
                                                 std::chrono::seconds read_timeout, bool once) {
    // A daemon that answers nothing would only queue the request, to run it
    // whenever it wakes, long after the user gave up on it.
    if (silent()) return unexpected(DaemonError::not_answering());
    // A kept connection may be stale; a request sent only once must not
    // be lost to that.
    if (once) conn_.reset();
    std::optional<DaemonError> outcome;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!conn_) {
            conn_ = VORLO_TRY(connect(socket_path_));
        }
        Request request{next_id_.fetch_add(1), std::string(cmd), args};
        auto bytes = rpc::encode_frame(request);
        // Refused before anything is sent; sending it again would not help.
        if (!bytes) return unexpected(DaemonError::io(bytes.error().text()));

        std::optional<TransportFailure> failed;
        if (auto w = os::write_all(conn_.get(), *bytes, os::Deadline::after(kSendTimeout)); !w) {
            failed = transport_failure(FrameError::from_os(w.error()), true);
        }
        const auto deadline = os::Deadline::after(read_timeout);
        while (!failed) {
            // The wait for an answer ends early once the event connection
            // finds the daemon silent: a stopped daemon keeps its socket
            // open and would otherwise hold the caller for the whole time-out.
            const auto ready = os::wait_readable(conn_.get(), deadline, kPulseCheck, [&] { return !silent(); });
            if (ready == os::Readable::CalledOff) {
                failed = TransportFailure{DaemonError::not_answering(), false};
                break;
            }
            if (ready == os::Readable::TimedOut) {
                failed = TransportFailure{DaemonError::timeout(), false};
                break;
            }
            auto frame = app_wire::read_frame(conn_.get(), os::Deadline::after(kFrameRest));
            if (!frame) {
                failed = transport_failure(frame.error(), false);
                break;
            }
            const Response* r = frame->response();
            if (!r || r->id != request.id) continue;  // an event or a stale answer
            if (r->ok) return r->result.value_or(json(nullptr));
            if (r->error) return unexpected(DaemonError::from_rpc(*r->error));
            return unexpected(DaemonError::from_rpc(RpcError{ErrorCode::DaemonNotRunning, "EMPTY_ERROR"}));
        }
        conn_.reset();
        outcome = failed->error;
        if (once || !failed->retryable) break;
    }
    return unexpected(*outcome);
}

}  // namespace vorlo
