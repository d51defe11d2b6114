#include "daemon-macos/rpc/rpc_server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conn_table.hpp"
#include "leader_threads.hpp"
#include "ipc/commands.hpp"
#include "ipc/frames.hpp"
#include "os/socket.hpp"
#include "os/thread_name.hpp"
#include "serve.hpp"

namespace vorlo {

namespace {

using namespace std::chrono_literals;

// How long the leader waits before it accepts again after a failure other
// than a connection that went away (out of descriptors or memory).
constexpr auto kAcceptWait = 50ms;

// After a connection was closed to make room, its descriptor comes free as
// soon as its thread lets go: the spare is looked for again this often, this
// many times, before the usual wait.
constexpr auto kRoomWait = 2ms;
constexpr int kRoomLooks = 25;

// Threads kept waiting to lead once their connection has ended; clients come
// one or a few at a time.
constexpr std::size_t kWaitingThreads = 4;

}  // namespace

namespace rpc {

// Refused peers being answered, against their cap; one more is closed unread,
// and one line is logged each time the cap is reached. Not file-local:
// RpcServer::Shared holds them.
class Refusals {
public:
    explicit Refusals(std::size_t cap) : cap_(cap) {}

    class Slot {
    public:
        explicit Slot(std::shared_ptr<Refusals> r) : r_(std::move(r)) {}
        Slot(Slot&&) = default;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() {
            if (r_) r_->used_.fetch_sub(1);
        }

    private:
        std::shared_ptr<Refusals> r_;
    };

    // A place, or nothing when all are taken (`first_refusal` then tells
    // whether this is the first refusal since a place was last free). Only
    // the leader takes places.
    static std::optional<Slot> take(const std::shared_ptr<Refusals>& self, bool& first_refusal) {
        if (self->used_.load() >= self->cap_) {
            first_refusal = !self->full_;
            self->full_ = true;
            return std::nullopt;
        }
        self->full_ = false;
        self->used_.fetch_add(1);
        return Slot(self);
    }
    std::size_t cap() const { return cap_; }

private:
    const std::size_t cap_;
    std::atomic<std::size_t> used_{0};
    bool full_ = false;  // the leader's own
};

}  // namespace rpc

namespace {

// A refused peer gets one PERMISSION_DENIED answer, carrying the id of its
// first frame when that is a request, and is closed. Both the read and the
// answer are bounded in time.
void answer_refused(os::Fd fd, std::chrono::milliseconds limit) {
    auto first = rpc::read_frame(fd.get(), os::Deadline::after(limit));
    std::uint64_t id = first && first->request() ? first->request()->id : 0;
    (void)rpc::write_frame(fd.get(),
                           Response::failure(id, RpcError{ErrorCode::PermissionDenied, std::string("PEER_REFUSED")}),
                           os::Deadline::after(limit));
}

}  // namespace

struct RpcServer::Shared {
    std::shared_ptr<const ServerConfig> config;
    os::Fd listener;
    os::Pipe wake;  // written once by stop, to end the leader's wait
    std::atomic<bool> stop{false};
    std::uint64_t next = 1;  // the leader's own
    std::shared_ptr<rpc::ConnTable> served;
    std::shared_ptr<rpc::Refusals> refused;
    std::unique_ptr<rpc::LeaderThreads> threads;
    // The app's executable as given and with its links resolved.
    std::vector<std::string> app_names;
    // Held open so that a process out of descriptors can still accept: it is
    // closed to take the newcomer, which then takes the place of the
    // longest-idle connection, and opened again once a descriptor is free.
    // The leader's own.
    os::Fd spare;
    int room_looks = 0;  // short waits left for an evicted connection's descriptor

    rpc::Lead lead();
    // accept, taking the spare's place when out of descriptors (`short_of`
    // then set).
    Result<os::Fd, Fail> accept_one(bool& short_of);
};

namespace {

os::Fd open_spare() {
    auto fd = os::open_file("/dev/null", O_RDONLY);
    return fd ? std::move(*fd) : os::Fd();
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// How an evicted connection stood, for its log line.
std::string stood(const rpc::ConnTable::Evicted& e) {
    if (e.subscribed) return "subscribed";
    switch (e.stage) {
        case rpc::ConnTable::Stage::Reading: return "inside a frame";
        case rpc::ConnTable::Stage::Writing: return "with its reply unread";
        case rpc::ConnTable::Stage::Running: return "running a request";
        case rpc::ConnTable::Stage::Fresh:
        case rpc::ConnTable::Stage::Idle: break;
    }
    return "idle";
}

std::vector<std::string> names_of(const std::optional<std::filesystem::path>& exe) {
    std::vector<std::string> out;
    if (!exe || exe->empty()) return out;
    out.push_back(exe->string());
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(*exe, ec);
    if (!ec && resolved != *exe) out.push_back(resolved.string());
    return out;
}

}  // namespace

Result<os::Fd, Fail> RpcServer::Shared::accept_one(bool& short_of) {
    short_of = false;
    if (!spare) {
        spare = open_spare();
        if (spare) room_looks = 0;
    }
    auto fd = os::accept_connection(listener.get());
    if (fd) {
        // Without its spare (not yet back) the process is as good as out:
        // this newcomer took the descriptor the spare was waiting for, so it
        // makes room as one taking the spare's place would, or no descriptor
        // would ever come free again for the next.
        short_of = !spare;
        return fd;
    }
    if (!out_of_descriptors(fd.error().err) || !spare) return fd;
    spare.reset();
    fd = os::accept_connection(listener.get());
    short_of = static_cast<bool>(fd);
    // Taken again at once when the newcomer went away in between; otherwise
    // on a later turn, once a connection made room.
    if (!fd) spare = open_spare();
    return fd;
}

// One turn of the leader: waits on the listener and on the wake pipe, with no
// time bound (an idle daemon's leader is never woken for nothing), accepts one
// connection and checks its peer before it costs anything more.
rpc::Lead RpcServer::Shared::lead() {
    os::name_thread("vasteld-rpc-accept");
    if (stop.load()) return {.closed = true};
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
    int ready = ::poll(p, 2, -1);
    if (stop.load() || (ready > 0 && p[1].revents != 0)) return {.closed = true};
    if (ready <= 0) return {};
    bool short_of = false;
    auto fd = accept_one(short_of);
    if (!fd) {
        // Out of descriptors with no spare to give, or memory: the listener
        // stays readable, so wait rather than spin.
        if (fd.error().err != EAGAIN && fd.error().err != ECONNABORTED && fd.error().err != EINTR) {
            if (room_looks > 0) {
                --room_looks;
                std::this_thread::sleep_for(kRoomWait);
            } else {
                std::this_thread::sleep_for(kAcceptWait);
            }
        }
        return {};
    }
    const std::uint64_t n = next++;
    const std::string tag = rpc::tag_of(n);

    auto info = peer::peer_info(fd->get(), config->policy->reads_process_gids());
    if (!info) {
        rpc::say(*config, tag + "peer credentials unavailable (" + info.error() + "); refused");
        return {};
    }
    bool first_refusal = false;
    if (auto verdict = config->policy->verify(*info); !verdict) {
        // Out of descriptors a refused peer is not answered: the descriptor
        // goes back to the spare.
        if (short_of) return {};
        auto place = rpc::Refusals::take(refused, first_refusal);
        if (!place) {
            if (first_refusal) {
                rpc::say(*config, tag + std::to_string(refused->cap()) +
                                      " refused peers are being answered; more are closed unread");
            }
            return {};
        }
        rpc::say(*config, tag + "refused " + rpc::who(*info) + ": " + verdict.error());
        auto held = std::make_shared<std::pair<os::Fd, rpc::Refusals::Slot>>(std::move(*fd), std::move(*place));
        return {.job = [held, limit = config->limits.refused_read, n] {
            os::name_thread("vasteld-rpc-" + std::to_string(n));
            answer_refused(std::move(held->first), limit);
        }};
    }
    const bool app = info->exe && std::find(app_names.begin(), app_names.end(), *info->exe) != app_names.end();
    auto admitted = served->admit(n, fd->get(), {.pid = info->pid, .app = app}, rpc::ConnTable::Clock::now(), short_of);
    if (admitted.evicted && short_of) room_looks = kRoomLooks;
    if (admitted.evicted) {
        rpc::say(*config, rpc::tag_of(admitted.evicted->n) + stood(*admitted.evicted) +
                              (short_of ? std::string(" while out of descriptors")
                                        : " at the cap of " + std::to_string(served->cap()) + " connections") +
                              "; closed for a new one");
    }
    if (!admitted.admitted) {
        if (admitted.first_refusal) {
            rpc::say(*config, tag + (short_of ? std::string("out of descriptors, none idle to close")
                                              : std::to_string(served->cap()) + " connections are being served") +
                                  "; more are closed unread");
        }
        return {};
    }
    auto conn = std::make_shared<rpc::Connection>(
        rpc::Connection{n, std::move(*info), rpc::Place(served, n, std::move(*fd))});
    return {.job = [conn, cfg = config] { rpc::serve_connection(std::move(*conn), cfg); }};
}

ServerLimits ServerLimits::fitted(std::size_t limit, std::size_t others) const {
    ServerLimits out = *this;
    const std::size_t taken = others + own_descriptors();
    const std::size_t room = limit > taken ? limit - taken : 0;
    out.max_connections = std::max<std::size_t>(2, std::min(max_connections, room));
    out.max_subscriptions = std::min(max_subscriptions, std::max<std::size_t>(1, out.max_connections / 2));
    return out;
}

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
    if (!address) return err("bind " + path + ": " + address.error().display());
    auto listener = os::listen_on(*address, os::ListenOptions{.backlog = 64});
    if (!listener) return err("bind " + path + ": " + listener.error().display());
    struct stat st {};
    if (::chmod(path.c_str(), config.mode) != 0 || ::stat(path.c_str(), &st) != 0) {
        return err("chmod " + path + ": " + os::last_error("chmod").display());
    }
    if (auto nb = os::set_nonblocking(listener->get()); !nb) {
        return err("nonblocking " + path + ": " + nb.error().display());
    }

    auto wake = os::make_pipe();
    if (!wake) return err("wake pipe: " + wake.error().display());

    auto shared = std::make_shared<Shared>();
    shared->served = std::make_shared<rpc::ConnTable>(config.limits.max_connections, config.limits.max_subscriptions);
    shared->refused = std::make_shared<rpc::Refusals>(config.limits.max_refused);
    shared->app_names = names_of(config.app);
    shared->config = std::make_shared<const ServerConfig>(std::move(config));
    shared->listener = std::move(*listener);
    shared->wake = std::move(*wake);
    shared->spare = open_spare();
    // The serving threads hold the shared state only while they lead; it
    // stays with the server, which closes them before letting it go.
    Shared* raw = shared.get();
    shared->threads = std::make_unique<rpc::LeaderThreads>(kWaitingThreads, [raw] { return raw->lead(); });
    if (!shared->threads->start()) return err("start the first serving thread");

    std::unique_ptr<RpcServer> server(new RpcServer());
    server->path_ = path;
    server->shared_ = std::move(shared);
    server->dev_ = st.st_dev;
    server->ino_ = st.st_ino;
    return server;
}

void RpcServer::stop() {
    if (!shared_) return;
    shared_->stop.store(true);
    // The read end stays open until no thread leads, so this write never
    // meets a closed pipe.
    const char byte = 0;
    (void)!::write(shared_->wake.write.get(), &byte, 1);
    shared_->threads->close();
    shared_->listener.reset();
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    shared_.reset();
}

RpcServer::~RpcServer() { stop(); }

}  // namespace vorlo
