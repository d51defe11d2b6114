#include "ipc/frames.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fail.hpp"
#include "ipc/record_io.hpp"
#include "ipc/strict_json.hpp"
#include "os/io.hpp"
#include "read_util.hpp"

namespace vorlo {

using nlohmann::json;
// Compact text that never throws on a string that is not UTF-8.
using record_io::compact;

// ---- records -------------------------------------------------------------

json RpcError::to_value() const {
    json out = json::object();
    out["code"] = std::string(to_string(code));
    out["detail"] = detail ? json(*detail) : json(nullptr);
    return out;
}

std::string RpcError::to_text() const {
    std::string out = "{\"code\":";
    out += compact(json(std::string(to_string(code))));
    out += ",\"detail\":";
    out += detail ? compact(json(*detail)) : "null";
    out += '}';
    return out;
}

Result<RpcError> RpcError::from_value(const json& v) {
    if (!v.is_object()) return err("invalid type: expected an object");
    const json* code = wire_read::member(v, "code");
    if (!code) return err(wire_read::missing("code"));
    // The name is not quoted: a frame's errors reach the daemon's log, and
    // the name is the peer's text.
    auto parsed = error_code_from_value(*code);
    if (!parsed) {
        if (code->is_string()) return err("unknown error code for field `code`");
        return err(parsed.error() + " for field `code`");
    }
    auto detail = VORLO_TRY(wire_read::optional_string_field(v, "detail"));
    return RpcError{*parsed, std::move(detail)};
}

std::string Request::to_text() const {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + compact(json(cmd)) + ",\"args\":";
    out += args.is_null() ? "{}" : compact(args);
    out += '}';
    return out;
}

Response Response::success(std::uint64_t id, json result) {
    return Response{id, true, std::move(result), std::nullopt};
}

Response Response::failure(std::uint64_t id, RpcError error) {
    return Response{id, false, std::nullopt, std::move(error)};
}

std::string Response::to_text() const {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false");
    if (result) out += ",\"result\":" + compact(*result);
    if (error) out += ",\"error\":" + error->to_text();
    out += '}';
    return out;
}

std::string EventFrame::to_text() const {
    return "{\"event\":" + compact(json(event)) + ",\"payload\":" + compact(payload) + "}";
}

namespace {

Result<Request> decode_request(const json& v) {
    Request r;
    auto id = VORLO_TRY(wire_read::u64_field(v, "id"));
    r.id = id;
    auto cmd = VORLO_TRY(wire_read::string_field(v, "cmd"));
    r.cmd = std::move(cmd);
    if (const json* a = wire_read::member(v, "args")) r.args = *a;
    return r;
}

Result<Response> decode_response(const json& v) {
    if (!v.is_object()) return err("invalid type: expected an object");
    Response r;
    auto id = VORLO_TRY(wire_read::u64_field(v, "id"));
    r.id = id;
    auto ok = VORLO_TRY(wire_read::bool_field(v, "ok"));
    r.ok = ok;
    if (const json* res = wire_read::member(v, "result"); res && !res->is_null()) r.result = *res;
    if (const json* e = wire_read::member(v, "error"); e && !e->is_null()) {
        auto parsed = RpcError::from_value(*e);
        if (!parsed) return err(parsed.error() + " for field `error`");
        r.error = std::move(*parsed);
    }
    return r;
}

Result<EventFrame> decode_event(const json& v) {
    EventFrame ev;
    auto name = VORLO_TRY(wire_read::string_field(v, "event"));
    ev.event = std::move(name);
    const json* payload = wire_read::member(v, "payload");
    if (!payload) return err(wire_read::missing("payload"));
    ev.payload = *payload;
    return ev;
}

}  // namespace

Result<Frame> Frame::from_value(const json& v) {
    if (v.is_object() && v.contains("event")) {
        auto ev = VORLO_TRY(decode_event(v));
        return Frame{std::move(ev)};
    }
    if (v.is_object() && v.contains("cmd")) {
        auto req = VORLO_TRY(decode_request(v));
        return Frame{std::move(req)};
    }
    auto resp = VORLO_TRY(decode_response(v));
    return Frame{std::move(resp)};
}

FrameError FrameError::from_os(const Fail& e) {
    return e.is_timeout() ? FrameError::timed_out() : FrameError::io(std::strerror(e.err));
}

std::string FrameError::text() const {
    switch (kind) {
        case Kind::Closed: return "connection closed";
        case Kind::Io: return "io: " + message;
        case Kind::TooLarge: return "frame of " + std::to_string(length) + " bytes exceeds 1048576";
        case Kind::Json: return "json: " + message;
        case Kind::TimedOut: return "timed out";
    }
    return "io: " + message;
}

// ---- framing -------------------------------------------------------------

namespace rpc {

namespace {

Result<void, FrameError> write_full(int fd, std::string_view bytes, os::Deadline deadline) {
    auto r = os::write_all(fd, bytes, deadline);
    if (!r) return unexpected(FrameError::from_os(r.error()));
    return {};
}

// The 4-byte big-endian length of a body.
std::string header_of(std::size_t body_size) {
    auto n = static_cast<std::uint32_t>(body_size);
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Whether `v`, at `depth` (1: directly inside the frame's own object), holds
// no array or object deeper than kMaxFrameDepth. Walked with a stack of its
// own: a value built deeper than any reader takes must be refused before the
// recursive writer runs into it.
bool within_depth(const json& v, std::size_t depth) {
    struct Open {
        const json* value;
        std::size_t depth;
    };
    std::vector<Open> open{{&v, depth}};
    while (!open.empty()) {
        const Open top = open.back();
        open.pop_back();
        if (!top.value->is_structured()) continue;
        if (top.depth > kMaxFrameDepth) return false;
        for (const auto& child : *top.value) {
            if (child.is_structured()) open.push_back({&child, top.depth + 1});
        }
    }
    return true;
}

// The refusal of a body that nests deeper than its readers accept.
FrameError too_deep() { return FrameError::json("too_deep: nested deeper than " + std::to_string(kMaxFrameDepth)); }

// Header and body in one buffer: the frame goes out in one write, so its
// reader wakes once for it rather than once for the header and again for
// the body.
Result<std::string, FrameError> frame_of(const std::string& body) {
    if (body.size() > kMaxFrameBytes) return unexpected(FrameError::too_large(body.size()));
    std::string out;
    out.reserve(4 + body.size());
    out += header_of(body.size());
    out += body;
    return out;
}

template <class Body>
Result<void, FrameError> write_encoded(int fd, const Body& b, os::Deadline deadline) {
    auto bytes = VORLO_TRY(encode_frame(b));
    return write_full(fd, bytes, deadline);
}

// The body is read in steps that at most double what has arrived, so a peer
// that announces a whole frame and sends little of it holds little memory.
constexpr std::size_t kFirstBodyStep = 64 * 1024;

// The rest of a frame whose first length byte is in header[0].
Result<Frame, FrameError> read_started(int fd, unsigned char (&header)[4], os::Deadline deadline,
                                       RepeatedKeys repeated) {
    auto got = os::read_exact(fd, header + 1, 3, deadline);
    if (!got) return unexpected(FrameError::from_os(got.error()));
    if (*got < 3) return unexpected(FrameError::io("unexpected end of file"));

    std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (n > kMaxFrameBytes) return unexpected(FrameError::too_large(n));

    std::string body;
    while (body.size() < n) {
        const std::size_t at = body.size();
        const std::size_t step = std::min<std::size_t>(n - at, std::max(at, kFirstBodyStep));
        body.resize(at + step);
        got = os::read_exact(fd, body.data() + at, step, deadline);
        if (!got) return unexpected(FrameError::from_os(got.error()));
        if (*got < step) return unexpected(FrameError::io("unexpected end of file"));
    }

    // Refused while parsing: no step after this one ever sees a value nested
    // deeper than the limit. The app's refusing mode quotes a repeated name,
    // as its readers report it; no other byte of the body is quoted.
    const bool quote = repeated == RepeatedKeys::Refuse;
    auto value = strict_json::parse(
        body, strict_json::Limits{.max_depth = kMaxFrameDepth, .repeated_keys = repeated == RepeatedKeys::LastWins});
    if (!value) {
        return unexpected(FrameError::json(quote ? strict_json::reader_message(value.error())
                                                 : strict_json::describe(value.error())));
    }
    auto frame = Frame::from_value(*value);
    if (!frame) return unexpected(FrameError::json(frame.error()));
    return std::move(*frame);
}

}  // namespace

Result<Frame, FrameError> read_frame(int fd, os::Deadline deadline, RepeatedKeys repeated) {
    unsigned char header[4];
    // The first byte alone, so a failure before it is told apart from one
    // after it (FrameError::started).
    auto first = os::read_some(fd, header, 1, deadline);
    if (!first) return unexpected(FrameError::from_os(first.error()));
    if (*first == 0) return unexpected(FrameError::closed());
    auto frame = read_started(fd, header, deadline, repeated);
    if (!frame) frame.error().started = true;
    return frame;
}

// Every value inside a frame sits one level below the frame's own object.
Result<std::string, FrameError> encode_frame(const Request& request) {
    if (!within_depth(request.args, 2)) return unexpected(too_deep());
    return frame_of(request.to_text());
}
Result<std::string, FrameError> encode_frame(const Response& response) {
    if (response.result && !within_depth(*response.result, 2)) return unexpected(too_deep());
    return frame_of(response.to_text());
}
Result<std::string, FrameError> encode_frame(const EventFrame& event) {
    if (!within_depth(event.payload, 2)) return unexpected(too_deep());
    return frame_of(event.to_text());
}

Result<std::string, FrameError> encode_success(std::uint64_t id, std::string_view result_text) {
    std::string body = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":";
    body += result_text;
    body += '}';
    return frame_of(body);
}

Result<void, FrameError> write_frame(int fd, const Request& request, os::Deadline deadline) {
    return write_encoded(fd, request, deadline);
}
Result<void, FrameError> write_frame(int fd, const Response& response, os::Deadline deadline) {
    return write_encoded(fd, response, deadline);
}
Result<void, FrameError> write_frame(int fd, const EventFrame& event, os::Deadline deadline) {
    return write_encoded(fd, event, deadline);
}

std::string socket_path(std::string_view install_id) {
    return "/var/run/brenmoor/" + std::string(install_id) + ".sock";
}

}  // namespace rpc
}  // namespace vorlo
