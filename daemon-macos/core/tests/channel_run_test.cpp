// What a subscriber hears of the channel over time, end to end: a fixture
// daemon whose engine forwards through a real SOCKS5 proxy with a password to
// the stand-in internet. A short engine outage is told however short, a hung
// engine is restarted without the channel being blamed, and a password the
// proxy stops taking is told as refused from the first probe that sees it.
#include <signal.h>

#include <memory>

#include <gtest/gtest.h>

#include "channel_run_util.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
using testing::count;
using testing::DaemonRun;
using testing::engine_pass;
using testing::engine_pid;
using testing::eventually;
using testing::kPassword;
using testing::kUser;
using testing::Subscriber;

bool state_with(const EventFrame& e, const char* light, const std::string& detail = "") {
    return e.event == "state.changed" && e.payload["light"] == light &&
           (detail.empty() || e.payload["detail"] == detail);
}

TEST(ChannelRun, AnOutageAHungEngineAndARefusedLoginAreEachToldAsWhatTheyAre) {
    const std::uint16_t proxy_port = testing::free_port();
    auto socks = std::make_unique<testing::Microsocks>(proxy_port, kUser, kPassword);
    ASSERT_TRUE(socks->ready());
    const std::uint16_t target_port = testing::free_port();
    testing::Child internet({VORLO_PROBE_TARGET, "127.0.0.1", std::to_string(target_port)}, {});
    ASSERT_TRUE(testing::wait_port(target_port, false, 20s));
    DaemonRun d;
    d.receipt();
    testing::store_proxy(d, proxy_port);
    // A Claude for the light to isolate, so that it tells the channel's state.
    testing::spit(d.root() / "Users/alice/.local/share/claude/versions/2.1.1", "bin");
    d.add_env("VASTEL_PROBE_TARGET=127.0.0.1:" + std::to_string(target_port));
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    ASSERT_TRUE(eventually([&] { return engine_pass(d); }, 60s)) << d.log();
    Subscriber sub(d);
    ASSERT_TRUE(sub.ok());
    const auto isolated = [](const EventFrame& e) { return state_with(e, "protected"); };
    const auto blocked = [](const EventFrame& e) { return state_with(e, "blocked"); };
    const auto error = [](const EventFrame& e) { return e.event == "error"; };

    // An engine killed is back after its back-off of a second: the block in
    // between reaches the subscriber all the same, and so does the end of it.
    const std::uint32_t killed = engine_pid(d);
    ASSERT_GT(killed, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);
    ASSERT_TRUE(sub.until(blocked, 60s)) << d.log();
    ASSERT_TRUE(sub.until(isolated, 60s)) << d.log();
    EXPECT_EQ(count(d.log(), " engine: restarted after the back-off\n"), 1u) << d.log();

    // A hung engine: the proxy still answers when asked itself, so the engine
    // is restarted and the channel is not blamed.
    ASSERT_TRUE(eventually([&] { return engine_pid(d) != 0 && engine_pid(d) != killed; }, 60s)) << d.log();
    const std::uint32_t hung = engine_pid(d);
    const std::size_t before_hang = sub.seen().size();
    ASSERT_EQ(::kill(static_cast<pid_t>(hung), SIGSTOP), 0);
    const std::string restarting = "隔离引擎正在重启，Claude 暂时断开";
    ASSERT_TRUE(sub.until([&](const EventFrame& e) { return state_with(e, "blocked", restarting); }, 120s))
        << d.log();
    ASSERT_TRUE(sub.until(isolated, 60s)) << d.log();
    EXPECT_NE(d.log().find(" probe: the channel answers directly but not through the engine; restarting the engine\n"),
              std::string::npos)
        << d.log();
    EXPECT_NE(engine_pid(d), hung);
    EXPECT_NE(::kill(static_cast<pid_t>(hung), 0), 0) << "the hung engine is gone";
    for (const auto& e : sub.seen()) EXPECT_FALSE(error(e)) << e.payload.dump();
    // Told as the engine's fault from the probe that found it: the channel
    // is never said to be down meanwhile.
    for (std::size_t i = before_hang; i < sub.seen().size(); ++i)
        EXPECT_NE(sub.seen()[i].payload.value("detail", ""), "通道中断，Claude 已断开连接") << sub.seen()[i].payload.dump();

    // The proxy stops taking the password: the first probe that fails asks
    // the proxy, and the refusal is what the state and the one event say.
    socks.reset();
    socks = std::make_unique<testing::Microsocks>(proxy_port, kUser, "an0ther-Pw");
    ASSERT_TRUE(socks->ready());
    const std::string refused = "隔离通道拒绝了账号密码";
    auto told = sub.until(error, 60s);
    ASSERT_TRUE(told) << d.log();
    EXPECT_EQ(told->payload["code"], "PROXY_AUTH_REJECTED") << told->payload.dump();
    EXPECT_EQ(told->payload["detail"], refused);
    const auto& seen = sub.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(state_with(seen[seen.size() - 2], "blocked", refused)) << seen[seen.size() - 2].payload.dump();
    // Told at once, not after the three silences that blame a channel.
    const std::string log = d.log();
    const std::string since = log.substr(log.rfind(" engine: restarted after the back-off"));
    EXPECT_EQ(count(since, " probe: the channel refuses the login\n"), 1u) << since;
    EXPECT_EQ(count(since, " (3 in a row)\n"), 0u) << since;
    EXPECT_FALSE(engine_pass(d));
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

}  // namespace
}  // namespace vorlo
