#include "daemon-macos/rpc/rpc_server.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/hex.hpp"
#include "crew.hpp"
#include "ipc/commands.hpp"
#include "ipc/frames.hpp"
#include "os/socket.hpp"
#include "os/thread_name.hpp"

namespace vorlo {

namespace {

using namespace std::chrono_literals;

// How long the accept thread waits before it accepts again after a failure
// other than a connection that went away (out of descriptors or memory).
constexpr auto kAcceptWait = 50ms;

// Connection threads kept waiting for the next connection once theirs has
// ended; clients come one or a few at a time.
constexpr std::size_t kWaitingThreads = 4;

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

void say(const ServerConfig& config, const std::string& text) { config.log->line(one_line(text)); }

std::string tag_of(std::uint64_t n) { return "rpc #" + std::to_string(n) + ": "; }

RpcError refusal(ErrorCode code, const char* detail) { return RpcError{code, std::string(detail)}; }

// Connections of one kind being served, held by their threads; the accept
// thread closes new ones unread while the count is at its cap, and logs one
// line each time the cap is reached.
class Places {
public:
    explicit Places(std::size_t cap) : cap_(cap) {}

    class Held {
    public:
        explicit Held(std::shared_ptr<Places> p) : places_(std::move(p)) {}
        Held(Held&&) = default;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            if (places_) places_->used_.fetch_sub(1);
        }

    private:
        std::shared_ptr<Places> places_;
    };

    // A place, or nothing when all are taken (`first_refusal` then tells
    // whether this is the first refusal since a place was last free).
    static std::optional<Held> take(const std::shared_ptr<Places>& self, bool& first_refusal) {
        if (self->used_.load() >= self->cap_) {
            first_refusal = !self->full_;
            self->full_ = true;
            return std::nullopt;
        }
        self->full_ = false;
        self->used_.fetch_add(1);
        return Held(self);
    }
    std::size_t cap() const { return cap_; }

private:
    const std::size_t cap_;
    std::atomic<std::size_t> used_{0};
    bool full_ = false;  // the accept thread's own
};

// A refused peer gets one PERMISSION_DENIED answer, carrying the id of its
// first frame when that is a request, and is closed. Both the read and the
// answer are bounded in time.
void answer_refused(os::Fd fd, std::chrono::milliseconds limit) {
    auto first = rpc::read_frame(fd.get(), os::Deadline::after(limit));
    std::uint64_t id = first && first->request() ? first->request()->id : 0;
    (void)rpc::write_frame(fd.get(), Response::failure(id, refusal(ErrorCode::PermissionDenied, "PEER_REFUSED")),
                           os::Deadline::after(limit));
}

// Waits on the listener and on `wake`, which stop makes readable, with no
// time bound: an idle daemon's accept thread is never woken for nothing.
void accept_loop(os::Fd listener, int wake, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<const ServerConfig> config) {
    os::name_thread("vasteld-rpc-accept");
    // Refused peers' answers and accepted connections alike; the waiting
    // threads end with this loop.
    rpc::Crew crew(kWaitingThreads);
    auto served = std::make_shared<Places>(config->limits.max_connections);
    auto refused = std::make_shared<Places>(config->limits.max_refused);
    std::uint64_t next = 1;
    while (!stop->load()) {
        pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake, POLLIN, 0}};
        int ready = ::poll(p, 2, -1);
        if (ready <= 0 || p[1].revents != 0) continue;
        auto fd = os::accept_connection(listener.get());
        if (!fd) {
            // Out of descriptors or memory: the listener stays readable, so
            // wait rather than spin.
            if (fd.error().err != EAGAIN && fd.error().err != ECONNABORTED && fd.error().err != EINTR)
                std::this_thread::sleep_for(kAcceptWait);
            continue;
        }
        const std::uint64_t n = next++;
        const std::string tag = tag_of(n);

        // The peer is checked here, before the connection costs a thread or
        // a second descriptor.
        auto info = peer::peer_info(fd->get());
        if (!info) {
            say(*config, tag + "peer credentials unavailable (" + info.error() + "); refused");
            continue;
        }
        const std::string who = "uid " + std::to_string(info->uid) + " pid " + std::to_string(info->pid) +
                                " exe " + info->exe.value_or("?");
        bool first_refusal = false;
        if (auto verdict = config->policy->verify(*info); !verdict) {
            auto place = Places::take(refused, first_refusal);
            if (!place) {
                if (first_refusal) {
                    say(*config, tag + std::to_string(refused->cap()) +
                                     " refused peers are being answered; more are closed unread");
                }
                continue;
            }
            say(*config, tag + "refused " + who + ": " + verdict.error());
            try {
                crew.run("vasteld-rpc-" + std::to_string(n),
                         [fd = std::move(*fd), place = std::move(*place), limit = config->limits.refused_read]() mutable {
                             answer_refused(std::move(fd), limit);
                         });
            } catch (const std::system_error&) {
            }
            continue;
        }
        auto place = Places::take(served, first_refusal);
        if (!place) {
            if (first_refusal) {
                say(*config, tag + std::to_string(served->cap()) +
                                 " connections are being served; more are closed unread");
            }
            continue;
        }
        try {
            crew.run("vasteld-rpc-" + std::to_string(n),
                     [conn = rpc::Connection{n, std::move(*fd), std::move(*info)}, place = std::move(*place),
                      config]() mutable { rpc::serve_connection(std::move(conn), config); });
        } catch (const std::system_error&) {
        }
    }
}

}  // namespace

Result<std::unique_ptr<RpcServer>> RpcServer::start(ServerConfig config) {
    namespace fs = std::filesystem;
    const std::string path = config.path;
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return err("create " + parent.string() + ": " + ec.message());
    }
    ::unlink(path.c_str());

    auto address = os::SocketAddress::unix_path(path);
    if (!address) return err("bind " + path + ": " + address.error().text());
    auto listener = os::listen_on(*address, os::ListenOptions{.backlog = 64});
    if (!listener) return err("bind " + path + ": " + listener.error().text());
    struct stat st {};
    if (::chmod(path.c_str(), config.mode) != 0 || ::stat(path.c_str(), &st) != 0) {
        return err("chmod " + path + ": " + os::Error::last("chmod").text());
    }
    if (auto nb = os::set_nonblocking(listener->get()); !nb) {
        return err("nonblocking " + path + ": " + nb.error().text());
    }

    auto wake = os::make_pipe();
    if (!wake) return err("wake pipe: " + wake.error().text());

    std::unique_ptr<RpcServer> server(new RpcServer());
    server->path_ = path;
    server->wake_ = std::move(*wake);
    server->stop_ = std::make_shared<std::atomic<bool>>(false);
    server->dev_ = st.st_dev;
    server->ino_ = st.st_ino;
    try {
        server->accept_ = std::thread(accept_loop, std::move(*listener), server->wake_.read.get(), server->stop_,
                                      std::make_shared<const ServerConfig>(std::move(config)));
    } catch (const std::system_error& e) {
        server->stop_.reset();
        return err(std::string("start accept thread: ") + e.what());
    }
    return server;
}

void RpcServer::stop() {
    if (!stop_) return;
    stop_->store(true);
    // The read end stays open until the accept thread has ended, so this
    // write never meets a closed pipe.
    const char byte = 0;
    (void)!::write(wake_.write.get(), &byte, 1);
    if (accept_.joinable()) accept_.join();
    wake_ = os::Pipe{};
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    stop_.reset();
}

RpcServer::~RpcServer() { stop(); }

namespace rpc {

namespace {

// The answer to one request of an accepted peer; subscribing is the
// caller's.
Response answer(const Request& req, Command cmd, const ServerConfig& config, const PeerInfo& peer) {
    if (!req.args.is_null() && !req.args.is_object()) {
        return Response::failure(req.id, refusal(ErrorCode::NotImplemented, "ARGS_NOT_AN_OBJECT"));
    }
    nlohmann::json args = req.args.is_null() ? nlohmann::json::object() : req.args;
    Result<nlohmann::json, RpcError> r = unexpected(RpcError{ErrorCode::InternalError, std::nullopt});
    {
        std::lock_guard<std::mutex> g(config.handler->lock);
        try {
            r = config.handler->handler->handle(cmd, std::move(args), peer);
        } catch (...) {
            // One failed command must not take the daemon down with it.
            r = unexpected(RpcError{ErrorCode::InternalError, std::string("HANDLER_FAILED")});
        }
    }
    return r ? Response::success(req.id, std::move(*r)) : Response::failure(req.id, std::move(r.error()));
}

}  // namespace

void serve_connection(Connection conn, std::shared_ptr<const ServerConfig> config) {
    const std::string tag = tag_of(conn.n);
    say(*config, tag + "connected uid " + std::to_string(conn.peer.uid) + " pid " + std::to_string(conn.peer.pid) +
                     " exe " + conn.peer.exe.value_or("?"));

    auto writer = std::make_shared<ConnWriter>(conn.fd.get(), config->hub->limits());
    bool subscribed = false;
    for (;;) {
        auto frame = rpc::read_frame(conn.fd.get());
        if (!frame) {
            // The error's text names its kind and a byte offset or a field,
            // never bytes the client sent.
            if (frame.error().kind != FrameError::Kind::Closed) {
                say(*config, tag + "framing error (" + frame.error().text() + "); closed");
            }
            break;
        }
        const Request* req = frame->request();
        if (!req) {
            say(*config, tag + "not a request; closed");
            break;
        }
        Response out;
        auto cmd = rpc::command_from_name(req->cmd);
        if (!cmd) {
            say(*config, tag + "command not on the whitelist; refused");
            std::optional<RpcError> own;
            {
                std::lock_guard<std::mutex> g(config->handler->lock);
                own = config->handler->handler->refuse_unlisted();
            }
            out = Response::failure(req->id, own ? std::move(*own) : refusal(ErrorCode::NotImplemented, "COMMAND_NOT_ALLOWED"));
        } else if (!rpc::served_by_core(*cmd)) {
            if (!subscribed) {
                config->hub->add(writer, conn.n);
                subscribed = true;
            }
            out = Response::success(req->id, {{"subscribed", true}});
        } else {
            out = answer(*req, *cmd, *config, conn.peer);
        }
        if (!writer->write(out)) break;
    }

    if (subscribed) config->hub->remove(conn.n);
    writer->stop();
    say(*config, tag + "closed");
}

}  // namespace rpc
}  // namespace vorlo
