#include "daemon-macos/rpc/rpc_server.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/hex.hpp"
#include "ipc/frames.hpp"

namespace vorlo {

namespace {

std::string errno_text() { return std::strerror(errno); }

// Linux keeps 15 bytes of a thread name; the logs keep the full name.
void name_thread(const std::string& name) {
#ifdef __APPLE__
    pthread_setname_np(name.substr(0, 63).c_str());
#else
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

bool set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Each log call is one line. A peer's executable path and the text of a bad
// frame come from the client and may hold line feeds or other control bytes,
// which would let any local process forge lines in the daemon log; those bytes
// are written as \xNN.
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

RpcError refusal(ErrorCode code, const char* detail) { return RpcError{code, std::string(detail)}; }

void accept_loop(int listener, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LockedHandler> handler,
                 std::shared_ptr<EventHub> hub, std::shared_ptr<Log> log,
                 std::shared_ptr<const PeerPolicy> policy) {
    name_thread("vasteld-rpc-accept");
    std::uint64_t next = 1;
    while (!stop->load()) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        set_cloexec(fd);
        if (!set_blocking(fd, true)) {
            ::close(fd);
            continue;
        }
        const std::uint64_t n = next++;
        try {
            std::thread(rpc::serve_connection, n, fd, handler, hub, policy, log).detach();
        } catch (const std::system_error&) {
            ::close(fd);
        }
    }
    ::close(listener);
}

}  // namespace

Result<std::unique_ptr<RpcServer>> RpcServer::start(const std::string& path, mode_t mode,
                                                    std::shared_ptr<LockedHandler> handler,
                                                    std::shared_ptr<EventHub> hub, std::shared_ptr<Log> log,
                                                    std::shared_ptr<const PeerPolicy> policy) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return err("create " + parent.string() + ": " + ec.message());
    }
    ::unlink(path.c_str());

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return err("bind " + path + ": socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return err("socket: " + errno_text());
    set_cloexec(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        std::string e = "bind " + path + ": " + errno_text();
        ::close(fd);
        return err(e);
    }
    struct stat st {};
    if (::chmod(path.c_str(), mode) != 0 || ::stat(path.c_str(), &st) != 0) {
        std::string e = "chmod " + path + ": " + errno_text();
        ::close(fd);
        return err(e);
    }
    if (!set_blocking(fd, false)) {
        std::string e = "nonblocking " + path + ": " + errno_text();
        ::close(fd);
        return err(e);
    }

    std::unique_ptr<RpcServer> server(new RpcServer());
    server->path_ = path;
    server->stop_ = std::make_shared<std::atomic<bool>>(false);
    server->dev_ = st.st_dev;
    server->ino_ = st.st_ino;
    try {
        server->accept_ = std::thread(accept_loop, fd, server->stop_, std::move(handler), std::move(hub),
                                      std::move(log), std::move(policy));
    } catch (const std::system_error& e) {
        ::close(fd);
        server->stop_.reset();
        return err(std::string("start accept thread: ") + e.what());
    }
    return server;
}

void RpcServer::stop() {
    if (!stop_) return;
    stop_->store(true);
    if (accept_.joinable()) accept_.join();
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    stop_.reset();
}

RpcServer::~RpcServer() { stop(); }

namespace rpc {

void serve_connection(std::uint64_t n, int fd, std::shared_ptr<LockedHandler> handler,
                      std::shared_ptr<EventHub> hub, std::shared_ptr<const PeerPolicy> policy,
                      std::shared_ptr<Log> log) {
    const std::string tag = "rpc #" + std::to_string(n) + ": ";
    auto say = [&log](const std::string& text) { log->line(one_line(text)); };
    name_thread("vasteld-rpc-" + std::to_string(n));
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

    auto info = peer::peer_info(fd);
    if (!info) {
        say(tag + "peer credentials unavailable (" + info.error() + "); refused");
        ::close(fd);
        return;
    }
    const PeerInfo& peer = *info;

    int wfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (wfd < 0) {
        ::close(fd);
        return;
    }
    auto writer = std::make_shared<ConnWriter>(wfd);
    auto reply = [&writer](const Response& r) {
        std::lock_guard<std::mutex> g(writer->lock);
        return rpc::write_frame(writer->fd, r).ok();
    };

    const std::string who = "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid) + " exe " +
                            peer.exe.value_or("?");
    if (auto verdict = policy->verify(peer); !verdict) {
        say(tag + "refused " + who + ": " + verdict.error());
        auto first = rpc::read_frame(fd);
        std::uint64_t id = first && first->request() ? first->request()->id : 0;
        (void)reply(Response::failure(id, refusal(ErrorCode::PermissionDenied, "PEER_REFUSED")));
        ::close(fd);
        return;
    }
    say(tag + "connected " + who);

    bool subscribed = false;
    for (;;) {
        auto frame = rpc::read_frame(fd);
        if (!frame) {
            if (frame.error().kind != FrameError::Kind::Closed) {
                say(tag + "framing error (" + frame.error().text() + "); closed");
            }
            break;
        }
        const Request* req = frame->request();
        if (!req) {
            say(tag + "not a request; closed");
            break;
        }
        Response out;
        if (!rpc::is_daemon_command(req->cmd)) {
            say(tag + "command not on the whitelist; refused");
            out = Response::failure(req->id, refusal(ErrorCode::NotImplemented, "COMMAND_NOT_ALLOWED"));
        } else if (req->cmd == "subscribe") {
            if (!subscribed) {
                hub->add(writer, n);
                subscribed = true;
            }
            out = Response::success(req->id, {{"subscribed", true}});
        } else if (!req->args.is_null() && !req->args.is_object()) {
            out = Response::failure(req->id, refusal(ErrorCode::NotImplemented, "ARGS_NOT_AN_OBJECT"));
        } else {
            nlohmann::json args = req->args.is_null() ? nlohmann::json::object() : req->args;
            Result<nlohmann::json, RpcError> r = unexpected(RpcError{ErrorCode::InternalError, std::nullopt});
            {
                std::lock_guard<std::mutex> g(handler->lock);
                try {
                    r = handler->handler->handle(req->cmd, std::move(args), peer);
                } catch (...) {
                    // One failed command must not take the daemon down with it.
                    r = unexpected(RpcError{ErrorCode::InternalError, std::string("HANDLER_FAILED")});
                }
            }
            out = r ? Response::success(req->id, std::move(*r)) : Response::failure(req->id, std::move(r.error()));
        }
        if (!reply(out)) break;
    }

    if (subscribed) hub->remove(n);
    say(tag + "closed");
    ::close(fd);
}

}  // namespace rpc
}  // namespace vorlo
