// A whole fixture daemon answering "state.get", beside bare framed servers
// that answer the very JSON the daemon answers: round trips on one open
// connection, and 64 clients at once, each making 50 round trips on its own
// connection, against a server with a thread per connection.
#include <benchmark/benchmark.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc_rig.hpp"

namespace vorlo {
namespace {

using namespace bench;

constexpr int kClients = 64;
constexpr int kCallsEach = 50;

// "state.get" answered by the daemon itself.
void BM_DaemonStateGet(benchmark::State& state) {
    FixtureDaemon daemon;
    if (!daemon.ok()) return state.SkipWithError("daemon did not start");
    open_round_trips(state, daemon.address());
}
BENCHMARK(BM_DaemonStateGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: a bare server answering the same JSON on the accepting
// thread.
void BM_BareSameJson(benchmark::State& state) {
    FixtureDaemon daemon;
    auto answer = daemon.ok() ? daemon.state() : std::nullopt;
    if (!answer) return state.SkipWithError("daemon did not answer");
    BareServer bare(*answer);
    if (!bare.ok()) return state.SkipWithError("bare server did not start");
    open_round_trips(state, bare.address());
}
BENCHMARK(BM_BareSameJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every client connected before timing starts; one iteration is every
// client's 50 round trips, all clients at once.
void many_clients(benchmark::State& state, const os::SocketAddress& address) {
    std::vector<os::Fd> conns;
    for (int i = 0; i < kClients; ++i) {
        auto conn = os::connect_within(address, soon());
        if (!conn) return state.SkipWithError("connect failed");
        conns.push_back(std::move(*conn));
    }
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::barrier go(kClients + 1), finished(kClients + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, fd = conns[static_cast<std::size_t>(i)].get()] {
            std::string reply;
            for (;;) {
                go.arrive_and_wait();
                if (done.load()) return;
                for (int k = 0; k < kCallsEach; ++k) {
                    if (!round_trip(fd, reply)) failed = true;
                }
                finished.arrive_and_wait();
            }
        });
    }
    for (auto _ : state) {
        go.arrive_and_wait();
        finished.arrive_and_wait();
        if (failed.load()) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    done = true;
    go.arrive_and_wait();
    for (auto& t : clients) t.join();
    state.SetItemsProcessed(state.iterations() * kClients * kCallsEach);
}

void BM_DaemonManyClients(benchmark::State& state) {
    FixtureDaemon daemon;
    if (!daemon.ok()) return state.SkipWithError("daemon did not start");
    many_clients(state, daemon.address());
}
BENCHMARK(BM_DaemonManyClients)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareManyClients(benchmark::State& state) {
    FixtureDaemon daemon;
    auto answer = daemon.ok() ? daemon.state() : std::nullopt;
    if (!answer) return state.SkipWithError("daemon did not answer");
    BareServer bare(*answer, BareServer::Threads::PerConnection);
    if (!bare.ok()) return state.SkipWithError("bare server did not start");
    many_clients(state, bare.address());
}
BENCHMARK(BM_BareManyClients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlo
