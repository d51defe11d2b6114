#include "ipc/frames.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "ipc/record_io.hpp"
#include "ipc/strict_json.hpp"
#include "read_util.hpp"

namespace vorlo {

using nlohmann::json;
// Compact text that never throws on a string that is not UTF-8.
using record_io::compact;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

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
    auto detail = wire_read::optional_string_field(v, "detail");
    if (!detail) return err(detail.error());
    return RpcError{*parsed, std::move(*detail)};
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
    auto id = wire_read::u64_field(v, "id");
    if (!id) return err(id.error());
    r.id = *id;
    auto cmd = wire_read::string_field(v, "cmd");
    if (!cmd) return err(cmd.error());
    r.cmd = std::move(*cmd);
    if (const json* a = wire_read::member(v, "args")) r.args = *a;
    return r;
}

Result<Response> decode_response(const json& v) {
    if (!v.is_object()) return err("invalid type: expected an object");
    Response r;
    auto id = wire_read::u64_field(v, "id");
    if (!id) return err(id.error());
    r.id = *id;
    auto ok = wire_read::bool_field(v, "ok");
    if (!ok) return err(ok.error());
    r.ok = *ok;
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
    auto name = wire_read::string_field(v, "event");
    if (!name) return err(name.error());
    ev.event = std::move(*name);
    const json* payload = wire_read::member(v, "payload");
    if (!payload) return err(wire_read::missing("payload"));
    ev.payload = *payload;
    return ev;
}

}  // namespace

Result<Frame> Frame::from_value(const json& v) {
    if (v.is_object() && v.contains("event")) {
        auto ev = decode_event(v);
        if (!ev) return err(ev.error());
        return Frame{std::move(*ev)};
    }
    if (v.is_object() && v.contains("cmd")) {
        auto req = decode_request(v);
        if (!req) return err(req.error());
        return Frame{std::move(*req)};
    }
    auto resp = decode_response(v);
    if (!resp) return err(resp.error());
    return Frame{std::move(*resp)};
}

std::string FrameError::text() const {
    switch (kind) {
        case Kind::Closed: return "connection closed";
        case Kind::Io: return "io: " + message;
        case Kind::TooLarge: return "frame of " + std::to_string(length) + " bytes exceeds 1048576";
        case Kind::Json: return "json: " + message;
    }
    return "io: " + message;
}

// ---- framing -------------------------------------------------------------

namespace rpc {

namespace {

// Fills buf completely. Returns the bytes read before an end of stream, or
// -1 with errno set on a read failure. Reads interrupted by a signal retry.
long read_full(int fd, unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

Result<void, FrameError> write_full(int fd, const unsigned char* buf, std::size_t n) {
    std::size_t put = 0;
    while (put < n) {
#ifdef MSG_NOSIGNAL
        ssize_t w = ::send(fd, buf + put, n - put, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd, buf + put, n - put);
#else
        ssize_t w = ::write(fd, buf + put, n - put);
#endif
        if (w < 0) {
            if (errno == EINTR) continue;
            return unexpected(FrameError::io(errno_text(errno)));
        }
        put += static_cast<std::size_t>(w);
    }
    return {};
}

Result<void, FrameError> write_body(int fd, const std::string& body) {
    if (body.size() > kMaxFrameBytes) return unexpected(FrameError::too_large(body.size()));
    auto n = static_cast<std::uint32_t>(body.size());
    const unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    auto h = write_full(fd, header, sizeof header);
    if (!h) return h;
    return write_full(fd, reinterpret_cast<const unsigned char*>(body.data()), body.size());
}

}  // namespace

Result<Frame, FrameError> read_frame(int fd) {
    unsigned char header[4];
    long got = read_full(fd, header, sizeof header);
    if (got < 0) return unexpected(FrameError::io(errno_text(errno)));
    if (got == 0) return unexpected(FrameError::closed());
    if (got < 4) return unexpected(FrameError::io("unexpected end of file"));

    std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (n > kMaxFrameBytes) return unexpected(FrameError::too_large(n));

    std::vector<unsigned char> body(n);
    got = read_full(fd, body.data(), n);
    if (got < 0) return unexpected(FrameError::io(errno_text(errno)));
    if (static_cast<std::uint32_t>(got) < n) return unexpected(FrameError::io("unexpected end of file"));

    // Refused while parsing: no step after this one ever sees a value nested
    // deeper than the limit, and the error names no byte of the body.
    auto value = strict_json::parse(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
        strict_json::Limits{.max_depth = kMaxFrameDepth, .repeated_keys = true});
    if (!value) return unexpected(FrameError::json(strict_json::describe(value.error())));
    auto frame = Frame::from_value(*value);
    if (!frame) return unexpected(FrameError::json(frame.error()));
    return std::move(*frame);
}

Result<void, FrameError> write_frame(int fd, const Request& request) { return write_body(fd, request.to_text()); }
Result<void, FrameError> write_frame(int fd, const Response& response) { return write_body(fd, response.to_text()); }
Result<void, FrameError> write_frame(int fd, const EventFrame& event) { return write_body(fd, event.to_text()); }

std::string socket_path(std::string_view install_id) {
    return "/var/run/brenmoor/" + std::string(install_id) + ".sock";
}

bool is_daemon_command(std::string_view name) {
    static constexpr std::string_view kCommands[] = {
        "subscribe",        "state.get",         "exit.test",          "protect.on",      "health.run",
        "health.fix",       "protect.off",       "diag.export",        "uninstall.run",   "exit.set_proxy",
        "update.install",   "protect.resume",    "exit.import_key",    "claude.relaunch", "surface.details",
        "exit.list_routes", "exit.detect_files", "protect.allow_temp",
    };
    for (auto c : kCommands) {
        if (c == name) return true;
    }
    return false;
}

}  // namespace rpc
}  // namespace vorlo
