// Engine start and stop through the supervisor, beside the same stand-in
// engine started and stopped directly (the baseline).
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "engine/render.hpp"
#include "engine/supervisor.hpp"
#include "exit/proxy.hpp"
#include "os/io.hpp"
#include "os/socket.hpp"
#include "os/spawn.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;

// The port rendered here must be the one the caller polls, so each benchmark picks it once and
// reuses the config for every iteration.
RenderedConfig config_for(std::uint16_t port) {
    auto proxy = proxy::parse_user_proxy("socks5://127.0.0.1:9");
    auto cfg = render::render_proxy(*proxy, RenderParams{10, {1, 13}, port});
    return std::move(*cfg);
}

// A probe only: the connection is dropped as soon as the result has been read, and one attempt
// waits at most 300 ms.
bool accepts(const os::SocketAddress& a) { return os::connect_within(a, os::Deadline::after(300ms)).ok(); }

void BM_StandInDirect(benchmark::State& state) {
    testing::TempDir dir;
    std::uint16_t port = testing::free_port();
    RenderedConfig cfg = config_for(port);
    for (auto _ : state) {
        os::SpawnSpec spec;
        spec.program = VORLO_SING_BOX;
        spec.args = {"run", "-c", "stdin", "--disable-color", "-D", dir.str()};
        spec.env = {"PATH=/usr/bin:/bin"};
        spec.cwd = dir.path();
        spec.in = os::Stdio::pipe();
        auto child = os::spawn(spec);
        if (!child) {
            state.SkipWithError("spawn failed");
            break;
        }
        (void)os::write_all(child->stdin_pipe.get(), cfg.json, os::Deadline::after(10s));
        // Closing the write end gives the child end of file after the JSON, which a reader of the
        // whole of stdin waits for.
        child->stdin_pipe.reset();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // IPv6 is tried only once IPv4 accepts, and both must accept in the same pass; otherwise
        // the loop sleeps 1 ms and tries again.
        while (!(accepts(os::SocketAddress::loopback_v4(port)) && accepts(os::SocketAddress::loopback_v6(port))) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // The wait after the signal keeps shutdown inside the timing and lets the old process go
        // before the next iteration reuses the port.
        child->kill(SIGTERM);
        (void)child->wait(os::Deadline::after(10s));
    }
}
// Wall time, because the work happens in the child while this thread mostly sleeps or waits.
BENCHMARK(BM_StandInDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineStartStop(benchmark::State& state) {
    testing::TempDir dir;
    std::uint16_t port = testing::free_port();
    RenderedConfig cfg = config_for(port);
    // Built outside the loop, so only start and stop are timed.
    Engine engine(EngineSpec::make(VORLO_SING_BOX, dir.path()));
    for (auto _ : state) {
        if (!engine.start(cfg)) {
            state.SkipWithError("engine did not start");
            break;
        }
        engine.stop();
    }
}
BENCHMARK(BM_EngineStartStop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlo
