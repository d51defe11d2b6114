#include "serve.hpp"

#include <poll.h>

#include <cerrno>

#include "base/hex.hpp"
#include "ipc/commands.hpp"
#include "ipc/frames.hpp"
#include "os/thread_name.hpp"

namespace vorlo::rpc {

namespace {

using Clock = ConnTable::Clock;

RpcError refusal(ErrorCode code, const char* detail) { return RpcError{code, std::string(detail)}; }

// Each log call is one line. A peer's executable path comes from the client
// and may hold line feeds or other control bytes, which would let any local
// process forge lines in the daemon log; those bytes are written as \xNN.
std::string one_line(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x" + hex::encode(std::string_view(&ch, 1));
        } else {
            out += ch;
        }
    }
    return out;
}

// The answer to one request of an accepted peer, as a frame; subscribing is
// the caller's. A kept answer is sent without taking the core lock.
Result<std::string, FrameError> answer(const Request& req, Command cmd, const ServerConfig& config,
                                       const PeerInfo& peer, ConnTable& table, std::uint64_t n) {
    if (!req.args.is_null() && !req.args.is_object()) {
        return encode_frame(Response::failure(req.id, refusal(ErrorCode::NotImplemented, "ARGS_NOT_AN_OBJECT")));
    }
    nlohmann::json args = req.args.is_null() ? nlohmann::json::object() : req.args;
    Handler& handler = *config.handler->handler;
    if (auto kept = handler.kept_answer(cmd, args)) return encode_success(req.id, *kept);
    Result<nlohmann::json, RpcError> r = unexpected(RpcError{ErrorCode::InternalError, std::nullopt});
    {
        std::lock_guard<std::mutex> g(config.handler->lock);
        try {
            // Asked again: clients that queued behind one rebuild take what
            // it kept rather than each building their own.
            if (auto kept = handler.kept_answer(cmd, args)) return encode_success(req.id, *kept);
            // Closed for another peer while it waited for the core: its
            // client gets no answer, so the command is not run, and its
            // place comes free without waiting for the core again.
            if (!table.placed(n)) return unexpected(FrameError::io("closed for a new one"));
            r = handler.handle(cmd, std::move(args), peer);
        } catch (...) {
            // One failed command must not take the daemon down with it.
            r = unexpected(RpcError{ErrorCode::InternalError, std::string("HANDLER_FAILED")});
        }
    }
    return encode_frame(r ? Response::success(req.id, std::move(*r)) : Response::failure(req.id, std::move(r.error())));
}

enum class Wait { Ready, Idle, Gone };

// Waits for the first byte of the next frame: no longer than the idle limit
// unless subscribed (an event stream sends nothing for long times).
Wait next_frame(int fd, bool subscribed, std::chrono::milliseconds idle_limit) {
    const auto deadline = subscribed ? os::Deadline::never() : os::Deadline::after(idle_limit);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, deadline.poll_timeout());
        if (ready > 0) return Wait::Ready;
        if (ready < 0 && errno != EINTR) return Wait::Gone;
        if (ready == 0 && deadline.passed()) return Wait::Idle;
    }
}

}  // namespace

std::string tag_of(std::uint64_t n) { return "rpc #" + std::to_string(n) + ": "; }

std::string who(const PeerInfo& peer) {
    return "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid) + " exe " +
           log_value(peer.exe.value_or("?"));
}

void say(const ServerConfig& config, const std::string& text) { config.log->line(one_line(text)); }

void serve_connection(Connection conn, std::shared_ptr<const ServerConfig> config) {
    os::name_thread("vasteld-rpc-" + std::to_string(conn.n));
    const std::string tag = tag_of(conn.n);
    say(*config, tag + "connected " + who(conn.peer));

    const ServerLimits& limits = config->limits;
    const int fd = conn.place.fd();
    auto writer = std::make_shared<ConnWriter>(fd, config->hub->limits());
    ConnTable& table = *conn.place.table();
    bool subscribed = false;
    for (;;) {
        const Wait wait = next_frame(fd, subscribed, limits.idle_limit);
        if (wait == Wait::Idle) {
            say(*config, tag + "idle past the limit; closed");
            break;
        }
        // Inside a frame from here on, unless its place went to a newer peer.
        if (wait == Wait::Gone || !table.set_stage(conn.n, ConnTable::Stage::Reading, Clock::now())) break;
        // The whole frame within the frame deadline of its first byte: a
        // peer that sends a byte now and then gets no more time for it.
        // A repeated member is refused, as the app's readers refuse it: a
        // request that reads as one command to one reader and as another
        // to the next must not be run.
        auto frame = rpc::read_frame(fd, os::Deadline::after(limits.frame_read), rpc::RepeatedKeys::RefuseUnnamed);
        // A request read whole is run unless its place went to a newer peer
        // first.
        const bool placed = table.set_stage(conn.n, ConnTable::Stage::Running, Clock::now());
        if (!frame) {
            // The error's text names its kind and a byte offset or a field,
            // never bytes the client sent. A connection shut down for
            // another was logged as such.
            if (frame.error().kind != FrameError::Kind::Closed && placed) {
                say(*config, tag + "framing error (" + frame.error().text() + "); closed");
            }
            break;
        }
        if (!placed) break;
        const Request* req = frame->request();
        if (!req) {
            say(*config, tag + "not a request; closed");
            break;
        }
        Result<std::string, FrameError> out = std::string();
        auto cmd = rpc::command_from_name(req->cmd);
        if (!cmd) {
            say(*config, tag + "command not on the whitelist; refused");
            std::optional<RpcError> own;
            {
                std::lock_guard<std::mutex> g(config->handler->lock);
                own = config->handler->handler->refuse_unlisted();
            }
            out = encode_frame(Response::failure(
                req->id, own ? std::move(*own) : refusal(ErrorCode::NotImplemented, "COMMAND_NOT_ALLOWED")));
        } else if (!rpc::served_by_core(*cmd)) {
            if (!subscribed) {
                if (auto evicted = table.set_subscribed(conn.n)) {
                    say(*config, tag_of(*evicted) + "newest of the process with the most at the cap of " +
                                     std::to_string(table.subscription_cap()) +
                                     " subscriptions; closed for a new one");
                }
                config->hub->add(writer, conn.n);
                subscribed = true;
            }
            out = encode_frame(Response::success(req->id, {{"subscribed", true}}));
        } else {
            out = answer(*req, *cmd, *config, conn.peer, table, conn.n);
        }
        // A reply that cannot be framed (too large, nested too deep) fails
        // like a write. Written for as long as the peer takes to read it,
        // which a peer that never reads makes the whole frame time.
        if (!out || !table.set_stage(conn.n, ConnTable::Stage::Writing, Clock::now()) ||
            !writer->write_encoded(*out))
            break;
        table.set_stage(conn.n, ConnTable::Stage::Idle, Clock::now());
    }

    if (subscribed) config->hub->remove(conn.n);
    writer->stop();
    conn.place.close();
    say(*config, tag + "closed");
}

}  // namespace vorlo::rpc
