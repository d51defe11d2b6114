// The daemon's socket server, with a handler answering a fixed state, beside
// a bare framed server on the same kind of socket carrying the same bytes
// (rpc_rig.hpp): a connection plus one round trip, round trips on an open
// connection, one event pushed to as many subscribers as the server keeps,
// and a subscription that takes the place of its process's newest.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon-macos/rpc/rpc_server.hpp"
#include "rpc_rig.hpp"

namespace vorlo {
namespace {

using namespace bench;

// As many subscribers as the server keeps at once; one more from the same
// process takes the place of the newest.
const std::size_t kSubscribers = ServerLimits{}.max_subscriptions;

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
    for (std::size_t i = 0; i < kSubscribers; ++i) {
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

// A new connection subscribed to the daemon's server; its answer read.
std::optional<os::Fd> subscribe(Daemon& daemon, std::string& frame) {
    auto conn = os::connect_within(daemon.address(), soon());
    if (!conn || !rpc::write_frame(conn->get(), Request{1, "subscribe", nullptr}, soon()) ||
        !read_raw_frame(conn->get(), frame, soon()))
        return std::nullopt;
    return std::move(*conn);
}

// EventHub::emit to as many subscribed connections as the server keeps, then
// the event read from every one.
void BM_RpcFanOut(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.ok()) return state.SkipWithError("server did not start");
    std::vector<os::Fd> readers;
    std::string frame;
    for (std::size_t i = 0; i < kSubscribers; ++i) {
        auto conn = subscribe(daemon, frame);
        if (!conn) return state.SkipWithError("subscribe failed");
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

// ---- a subscription beyond the cap ------------------------------------------

// Whether the server has closed `fd`: its end read before the deadline.
bool closed_by_server(int fd) {
    char byte;
    auto got = os::read_exact(fd, &byte, 1, soon());
    return got && *got == 0;
}

// The bare side of a subscription: a connection and one round trip with a
// reply as small as "subscribe"'s, on a server with no hub and no cap.
void BM_BareConnectSmallReply(benchmark::State& state) {
    BareServer bare(nlohmann::json{{"subscribed", true}});
    if (!bare.ok()) return state.SkipWithError("bare server did not start");
    connect_round_trips(state, bare.address());
}
BENCHMARK(BM_BareConnectSmallReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

// With every subscription place taken, a new connection of the same process
// subscribes: the newest subscriber is closed for it. Each pass ends when
// the newcomer has its answer and the closed one's end has been read.
void BM_RpcSubscribeAtCap(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.ok()) return state.SkipWithError("server did not start");
    std::deque<os::Fd> subscribed;
    std::string frame;
    for (std::size_t i = 0; i < kSubscribers; ++i) {
        auto conn = subscribe(daemon, frame);
        if (!conn) return state.SkipWithError("subscribe failed");
        subscribed.push_back(std::move(*conn));
    }
    for (auto _ : state) {
        auto conn = subscribe(daemon, frame);
        if (!conn) {
            state.SkipWithError("subscribe failed");
            break;
        }
        if (!closed_by_server(subscribed.back().get())) {
            state.SkipWithError("the newest subscriber kept its place");
            break;
        }
        subscribed.back() = std::move(*conn);
    }
    // The closed one leaves the hub as its thread ends, just after its end
    // was read; not timed.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (daemon.hub().size() > kSubscribers && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    if (daemon.hub().size() > kSubscribers) state.SkipWithError("more subscribers than the cap");
}
BENCHMARK(BM_RpcSubscribeAtCap)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorlo
