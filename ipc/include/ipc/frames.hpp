#pragma once
// The daemon socket's wire format: each frame is a 4-byte big-endian length
// and that many bytes of one compact JSON value. The frame-level records are
// written field by field in their declared order; everything inside `args`,
// `result` and `payload` is a generic value whose objects list keys sorted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/fail.hpp"
#include "base/result.hpp"
#include "ipc/errors.hpp"
#include "os/deadline.hpp"

namespace vorlo {

inline constexpr std::uint32_t kMaxFrameBytes = 1048576;
// Arrays and objects open at once in a body. The deepest message sent is a
// check-up report in a response (response, report, rows, row, details,
// detail, fix: 7); a state snapshot in an event reaches 5.
inline constexpr std::size_t kMaxFrameDepth = 16;

struct RpcError {
    ErrorCode code = ErrorCode::InternalError;
    std::optional<std::string> detail;  // starts with an upper-case reason code

    RpcError() = default;
    RpcError(ErrorCode c, std::optional<std::string> d) : code(c), detail(std::move(d)) {}
    // The one wire form of a failure inside the daemon (the system layer, a
    // stored record, a secret, the engine): DAEMON_NOT_RUNNING with the
    // detail "{code}: {text}", the failure's own display. Explicit, so that
    // VORLO_TRY in a command handler (which answers Result<json, RpcError>)
    // passes a Fail up as this error, and nothing else converts unasked.
    explicit RpcError(const Fail& fail) : code(ErrorCode::DaemonNotRunning), detail(fail.display()) {}

    bool operator==(const RpcError&) const = default;
    nlohmann::json to_value() const;
    std::string to_text() const;
    static Result<RpcError> from_value(const nlohmann::json& v);
};

struct Request {
    std::uint64_t id = 0;
    std::string cmd;
    nlohmann::json args;  // null when the sender left it out

    bool operator==(const Request&) const = default;
    std::string to_text() const;  // a null args is written as {}
};

struct Response {
    std::uint64_t id = 0;
    bool ok = false;
    std::optional<nlohmann::json> result;  // written even when it holds null
    std::optional<RpcError> error;

    static Response success(std::uint64_t id, nlohmann::json result);
    static Response failure(std::uint64_t id, RpcError error);

    bool operator==(const Response&) const = default;
    std::string to_text() const;
};

struct EventFrame {
    std::string event;
    nlohmann::json payload;

    bool operator==(const EventFrame&) const = default;
    std::string to_text() const;
};

// One decoded body.
struct Frame {
    std::variant<Request, Response, EventFrame> body;

    const Request* request() const { return std::get_if<Request>(&body); }
    const Response* response() const { return std::get_if<Response>(&body); }
    const EventFrame* event() const { return std::get_if<EventFrame>(&body); }

    // An object with "event" is an event, else one with "cmd" a request,
    // else a response. The error names the field, never the peer's text.
    static Result<Frame> from_value(const nlohmann::json& v);
};

struct FrameError {
    enum class Kind { Closed, Io, TooLarge, Json, TimedOut };
    Kind kind = Kind::Io;
    std::string message;      // the I/O error's text, or the JSON refusal's code and byte offset
    std::uint64_t length = 0; // TooLarge only
    // Set by read_frame once any byte of the frame had arrived: a client
    // then knows the peer acted on its request and must not send it again.
    bool started = false;

    static FrameError closed() { return {Kind::Closed, {}, 0, false}; }
    static FrameError io(std::string m) { return {Kind::Io, std::move(m), 0, false}; }
    static FrameError too_large(std::uint64_t n) { return {Kind::TooLarge, {}, n, false}; }
    static FrameError json(std::string m) { return {Kind::Json, std::move(m), 0, false}; }
    static FrameError timed_out() { return {Kind::TimedOut, {}, 0, false}; }
    // A failed os/ read or write: TimedOut for a passed deadline, else Io
    // with the system's message for the errno.
    static FrameError from_os(const Fail& e);

    std::string text() const;
};

namespace rpc {

// What a body that names one member twice gives: the last value, a Json
// failure "duplicate field `k`" (the app's readers), or one that names only
// the offset, "duplicate_key at byte N" (the daemon's: its log takes the
// text, and the name is the peer's).
enum class RepeatedKeys { LastWins, Refuse, RefuseUnnamed };

// Reads one whole frame from a connected stream. A body that is not one JSON
// value, nests deeper than kMaxFrameDepth or does not decode as a frame fails
// as Json. A frame not whole by the deadline fails as TimedOut (the stream is
// then out of step: close it).
Result<Frame, FrameError> read_frame(int fd, os::Deadline deadline = os::Deadline::never(),
                                     RepeatedKeys repeated = RepeatedKeys::LastWins);

// Writes one whole frame, header and body in one buffer, by the deadline
// (TimedOut otherwise; a body over kMaxFrameBytes fails as TooLarge, one
// nested too deep as Json, and neither writes anything). Never raises
// SIGPIPE.
Result<void, FrameError> write_frame(int fd, const Request& request, os::Deadline deadline = os::Deadline::never());
Result<void, FrameError> write_frame(int fd, const Response& response, os::Deadline deadline = os::Deadline::never());
Result<void, FrameError> write_frame(int fd, const EventFrame& event, os::Deadline deadline = os::Deadline::never());

// One whole frame, header and body, as write_frame writes it (TooLarge
// likewise): for a writer that sends one event to many streams, or the same
// bytes more than once. A value nested deeper than kMaxFrameDepth (the frame's
// own object counting as one, as read_frame counts) fails as Json
// "too_deep: ..." and nothing is encoded: no reader would take it, and the
// writer would recurse through it.
Result<std::string, FrameError> encode_frame(const Request& request);
Result<std::string, FrameError> encode_frame(const Response& response);
Result<std::string, FrameError> encode_frame(const EventFrame& event);
// A success response whose result is compact JSON text written before (a
// kept answer): the same bytes as encode_frame of Response::success with
// that value. The text is the caller's own writing and is not checked.
Result<std::string, FrameError> encode_success(std::uint64_t id, std::string_view result_text);

// "/var/run/brenmoor/<id>.sock"; the caller validates the id.
std::string socket_path(std::string_view install_id);

}  // namespace rpc
}  // namespace vorlo
