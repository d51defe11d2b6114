// A running engine that stopped answering: taken for a crashed one.
#include <signal.h>

#include <gtest/gtest.h>

#include "engine/render.hpp"
#include "engine/supervisor.hpp"
#include "testing/files.hpp"
#include "testing/ports.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;

RenderedConfig wedged_config(std::uint16_t port) {
    auto proxy = proxy::parse_user_proxy("socks5://127.0.0.1:9");
    EXPECT_TRUE(proxy);
    auto cfg = render::render_proxy(*proxy, RenderParams{10, {1, 13}, port});
    EXPECT_TRUE(cfg) << cfg.error();
    return std::move(*cfg);
}

TEST(EngineWedged, AStoppedChildIsKilledAtOnceAndRestartedAfterTheBackoff) {
    testing::TempDir dir;
    testing::spit(dir.str() + "/fake-run.txt", "listen");
    EngineSpec spec = EngineSpec::make(VORLO_FAKE_ENGINE, dir.path());
    spec.port_wait = 10s;
    // Far longer than the kill takes: waiting it out would show.
    spec.stop_grace = 30s;
    spec.backoff.base = 10ms;
    Engine engine(spec);
    // Nothing runs: nothing to do.
    engine.restart_later();
    EXPECT_EQ(engine.state(), EngineState::stopped());

    ASSERT_TRUE(engine.start(wedged_config(testing::free_port())));
    // Saved now because the state turns to blocked and then holds another child's pid, while the
    // checks below still need this one.
    const std::uint32_t pid = engine.state().pid;
    // SIGSTOP can't be caught or ignored, so the child keeps its pid but runs no code, not even a
    // handler for a polite stop signal.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    const auto begun = Clock::now();
    engine.restart_later();
    EXPECT_LT(Clock::now() - begun, spec.stop_grace);
    // Signal 0 only probes for the pid. An unreaped zombie would still be found, so this needs the
    // child reaped as well as killed.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the stopped child is gone";
    EXPECT_TRUE(engine.state().is_blocked(BlockReason::EngineCrashed));
    // Already 1 before maybe_restart runs: the restart counts once it is scheduled.
    EXPECT_EQ(engine.restarts(), 1u);
    ASSERT_TRUE(engine.next_restart());
    // Passing the due time itself spares the test a sleep through the backoff.
    auto restarted = engine.maybe_restart(*engine.next_restart());
    ASSERT_TRUE(restarted && *restarted);
    EXPECT_TRUE(engine.state().is_running());
    EXPECT_NE(engine.state().pid, pid);
    engine.stop();
}

}  // namespace
}  // namespace vorlo
