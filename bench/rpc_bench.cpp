// The daemon's socket server beside a bare framed server on the same kind of
// socket, carrying the same bytes: a connection plus one round trip, round
// trips on an open connection, and one event pushed to 50 subscribers.
//
// The bare server speaks the same framing with the same code: it reads each
// request with rpc::read_frame and writes the handler's reply with
// rpc::write_frame, on the thread that accepted the connection. What it leaves
// out is the daemon server's own path: the peer check, a thread for each
// connection, the whitelist, the core lock, the handler call and the
// connection's writer. The clients are the same for both and read replies as
// raw frames, so the figures differ only by the server.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon-macos/core/daemon.hpp"
#include "daemon-macos/rpc/rpc_server.hpp"
#include "ipc/frames.hpp"
#include "os/deadline.hpp"
#include "os/fd.hpp"
#include "os/io.hpp"
#include "os/socket.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;

constexpr int kSubscribers = 50;

os::Deadline soon() { return os::Deadline::after(10s); }

// A full state snapshot, the size of a real "state.get" answer.
const nlohmann::json& sample_state() {
    static const nlohmann::json state = [] {
        std::ifstream in(VORLO_STATE_SAMPLE);
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::json::parse(text.str());
    }();
    return state;
}

const Request& state_request() {
    static const Request req{1, "state.get", {{"lang", "en"}}};
    return req;
}

// The bytes of one whole frame, header included; false when the stream ended
// or failed first.
bool read_raw_frame(int fd, std::string& out, os::Deadline deadline = os::Deadline::never()) {
    unsigned char h[4];
    auto got = os::read_exact(fd, h, sizeof h, deadline);
    if (!got || *got != sizeof h) return false;
    std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    out.assign(reinterpret_cast<const char*>(h), sizeof h);
    out.resize(sizeof h + n);
    got = os::read_exact(fd, out.data() + sizeof h, n, deadline);
    return got && *got == n;
}

// One request out, one whole reply back.
bool round_trip(int fd, std::string& reply) {
    return rpc::write_frame(fd, state_request(), soon()) && read_raw_frame(fd, reply, soon());
}

// ---- the daemon's server --------------------------------------------------

class StateHandler final : public Handler {
public:
    Result<nlohmann::json, RpcError> handle(Command, nlohmann::json, const PeerInfo&) override {
        return sample_state();
    }
};

class NoLog final : public Log {
public:
    void line(std::string_view) override {}
};

class Daemon {
public:
    Daemon() : path_(dir_.str() + "/main.sock"), hub_(std::make_shared<EventHub>()) {
        auto s = RpcServer::start(ServerConfig{.path = path_,
                                               .mode = 0600,
                                               .handler = std::make_shared<LockedHandler>(std::make_shared<StateHandler>()),
                                               .hub = hub_,
                                               .log = std::make_shared<NoLog>(),
                                               .policy = std::make_shared<UidPolicy>(::geteuid()),
                                               .limits = {}});
        if (s) server_ = std::move(*s);
    }
    bool ok() const { return server_ != nullptr; }
    os::SocketAddress address() const { return *os::SocketAddress::unix_path(path_); }
    EventHub& hub() { return *hub_; }

private:
    testing::TempDir dir_;
    std::string path_;
    std::shared_ptr<EventHub> hub_;
    std::unique_ptr<RpcServer> server_;
};

// ---- the bare server -------------------------------------------------------

class BareServer {
public:
    BareServer() : path_(dir_.str() + "/bare.sock") {
        auto listener = os::listen_on(address(), os::ListenOptions{.backlog = 64});
        if (!listener) return;
        listener_ = std::move(*listener);
        thread_ = std::thread([this] { run(); });
    }
    ~BareServer() {
        stop_ = true;
        // Wakes the blocking accept.
        (void)os::connect_within(address(), soon());
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return listener_.valid(); }
    os::SocketAddress address() const { return *os::SocketAddress::unix_path(path_); }

private:
    // One connection at a time, served to its end.
    void run() {
        while (!stop_) {
            auto conn = os::accept_connection(listener_.get());
            if (!conn) continue;
            for (;;) {
                auto frame = rpc::read_frame(conn->get());
                if (!frame || !frame->request()) break;
                // The same value the daemon's handler answers with.
                const Response reply = Response::success(frame->request()->id, sample_state());
                if (!rpc::write_frame(conn->get(), reply)) break;
            }
        }
    }

    testing::TempDir dir_;
    std::string path_;
    os::Fd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- connection plus one round trip ---------------------------------------

void connect_round_trips(benchmark::State& state, const os::SocketAddress& address) {
    std::string reply;
    for (auto _ : state) {
        auto conn = os::connect_within(address, soon());
        if (!conn || !round_trip(conn->get(), reply)) {
            state.SkipWithError("connection or round trip failed");
            break;
        }
    }
}

void BM_BareConnectRoundTrip(benchmark::State& state) {
    BareServer bare;
    if (!bare.ok()) return state.SkipWithError("bare server did not start");
    connect_round_trips(state, bare.address());
}
BENCHMARK(BM_BareConnectRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RpcConnectRoundTrip(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.ok()) return state.SkipWithError("server did not start");
    connect_round_trips(state, daemon.address());
}
BENCHMARK(BM_RpcConnectRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- round trips on an open connection -------------------------------------

void open_round_trips(benchmark::State& state, const os::SocketAddress& address) {
    auto conn = os::connect_within(address, soon());
    if (!conn) return state.SkipWithError("connect failed");
    std::string reply;
    for (auto _ : state) {
        if (!round_trip(conn->get(), reply)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

void BM_BareRoundTrip(benchmark::State& state) {
    BareServer bare;
    if (!bare.ok()) return state.SkipWithError("bare server did not start");
    open_round_trips(state, bare.address());
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RpcRoundTrip(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.ok()) return state.SkipWithError("server did not start");
    open_round_trips(state, daemon.address());
}
BENCHMARK(BM_RpcRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A whole fixture daemon, started as `run` starts it: the core builds every
// answer from its fixture root (process table, Claude entries, surfaces).
class FixtureDaemon {
public:
    FixtureDaemon() {
        auto sys = Sys::create(root_.path(), false, SysUser{"alice", "/Users/alice", ::geteuid(), ::getegid()});
        auto lay = Layout::create("main", "/Users/alice");
        if (!sys || !lay) return;
        DaemonOptions options = DaemonOptions::production(true);
        options.sing_box = VORLO_SING_BOX;
        auto h = daemon::start(std::move(*sys), std::move(*lay), std::move(options));
        if (h) handle_.emplace(std::move(*h));
    }
    ~FixtureDaemon() {
        if (handle_) DaemonHandle::shutdown(std::move(*handle_));
    }
    bool ok() const { return handle_.has_value(); }
    os::SocketAddress address() const { return *os::SocketAddress::unix_path(handle_->socket_path.string()); }

private:
    testing::TempDir root_;
    std::optional<DaemonHandle> handle_;
};

// "state.get" answered by the daemon core itself; the baseline is
// BM_BareRoundTrip (the target: within three times it).
void BM_DaemonStateGet(benchmark::State& state) {
    FixtureDaemon daemon;
    if (!daemon.ok()) return state.SkipWithError("daemon did not start");
    open_round_trips(state, daemon.address());
}
BENCHMARK(BM_DaemonStateGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- one event to every subscriber -----------------------------------------

bool read_from_all(const std::vector<os::Fd>& readers, std::string& frame) {
    for (const auto& r : readers) {
        if (!read_raw_frame(r.get(), frame, soon())) return false;
    }
    return true;
}

// The frame encoded once and written to each subscriber's socket in turn by
// one thread, then read from every one.
void BM_BareFanOut(benchmark::State& state) {
    std::vector<os::Fd> writers, readers;
    for (int i = 0; i < kSubscribers; ++i) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
        writers.emplace_back(sv[0]);
        readers.emplace_back(sv[1]);
    }
    std::string frame;
    for (auto _ : state) {
        auto bytes = rpc::encode_frame(EventFrame{"state.changed", sample_state()});
        bool sent = static_cast<bool>(bytes);
        for (const auto& w : writers) sent = sent && os::write_all(w.get(), *bytes, soon());
        if (!sent || !read_from_all(readers, frame)) {
            state.SkipWithError("fan-out failed");
            break;
        }
    }
}
BENCHMARK(BM_BareFanOut)->Unit(benchmark::kMicrosecond)->UseRealTime();

// EventHub::emit to subscribed connections of the daemon's server, then the
// event read from every one.
void BM_RpcFanOut(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.ok()) return state.SkipWithError("server did not start");
    std::vector<os::Fd> readers;
    std::string frame;
    for (int i = 0; i < kSubscribers; ++i) {
        auto conn = os::connect_within(daemon.address(), soon());
        if (!conn || !rpc::write_frame(conn->get(), Request{1, "subscribe", nullptr}, soon()) ||
            !read_raw_frame(conn->get(), frame, soon()))
            return state.SkipWithError("subscribe failed");
        readers.push_back(std::move(*conn));
    }
    // A connection joins the hub before its "subscribe" is answered.
    if (daemon.hub().size() != kSubscribers) return state.SkipWithError("subscribers missing");
    for (auto _ : state) {
        daemon.hub().emit("state.changed", sample_state());
        if (!read_from_all(readers, frame)) {
            state.SkipWithError("fan-out failed");
            break;
        }
    }
}
BENCHMARK(BM_RpcFanOut)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorlo
