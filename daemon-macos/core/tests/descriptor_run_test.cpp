// The daemon under a small descriptor limit, against a process of the
// protected user that holds many connections open.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "daemon_run_util.hpp"

namespace vorlo {
namespace {

using testing::DaemonRun;
using testing::error_of;
using testing::eventually;
using testing::PeerClient;

// Clients of the protected user. Each is a forked child that holds copies of
// the hold sockets of those made before it, so they are let go newest first.
struct HeldPeers {
    std::vector<std::unique_ptr<PeerClient>> peers;
    ~HeldPeers() {
        while (!peers.empty()) peers.pop_back();
    }
};

// launchd's default for daemons is 256; a loaded machine may give fewer.
constexpr unsigned kFileLimit = 64;
constexpr int kHeld = 100;

TEST(DaemonDescriptors, HeldConnectionsOfTheUserNeverKeepTheAppWaiting) {
    DaemonRun d;
    d.receipt();
    d.limit_files(kFileLimit);
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    // The cap is sized from the limit in force, which the daemon could not
    // raise: the hard limit is 64 too.
    ASSERT_TRUE(eventually([&] { return d.log().find("rpc: descriptor limit 64; up to ") != std::string::npos; }))
        << d.log();

    const auto user = testing::test_user();
    auto held = std::make_unique<HeldPeers>();
    for (int i = 0; i < kHeld; ++i) {
        held->peers.push_back(std::make_unique<PeerClient>(d.socket().string(), user.uid, user.gid));
        ASSERT_GE(held->peers.back()->fd(), 0) << i;
    }
    // The app's request, answered within its read deadline (ask() waits
    // 30 s, as the app does) while all of them are held: the newest
    // take the places of the longest idle.
    for (int i = 0; i < 3; ++i) {
        const auto answered = d.ask("state.get");
        ASSERT_TRUE(answered && answered->ok) << i << ": " << error_of(answered) << "\n" << d.log();
    }
    const std::string log = d.log();
    EXPECT_NE(log.find("connections; closed for a new one"), std::string::npos) << log;
    EXPECT_EQ(log.find("more are closed unread"), std::string::npos) << log;
    EXPECT_TRUE(d.running());
    held.reset();
    EXPECT_EQ(d.finish(SIGTERM), 0) << d.output();
}

// A process of the user that keeps opening connections and holding them
// (letting the oldest go past 60) while the app runs its commands: the cap
// counts each connection until its descriptor is closed, so the commands'
// own files and pipes always find descriptors, and each command is answered
// for what it did.
TEST(DaemonDescriptors, AnIdleFloodNeverStarvesTheAppsCommandsOfDescriptors) {
    DaemonRun d;
    d.receipt();
    testing::spit(d.state("secrets/proxy.json"), R"({"url":"socks5://10.0.0.2:1080"})");
    d.limit_files(kFileLimit);
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();

    const auto user = testing::test_user();
    testing::ConnectionFlood flood(d.socket().string(), user.uid, user.gid, 60, 10);
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(eventually([&] { return flood.opened() >= 80; }, std::chrono::seconds(60)));
    struct Ask {
        const char* cmd;
        nlohmann::json args;
    };
    const Ask asks[] = {
        {"state.get", nlohmann::json::object()},
        {"exit.set_proxy", {{"url", "socks5://10.0.0.2:1080"}}},
        {"protect.on", nlohmann::json::object()},
        {"health.run", {{"level", "quick"}}},
        {"surface.details", {{"id", "desktop"}}},
        {"diag.export", nlohmann::json::object()},
        {"protect.off", {{"confirm", true}}},
        {"state.get", nlohmann::json::object()},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto& a : asks) {
            const auto answered = d.ask(a.cmd, a.args);
            EXPECT_EQ(error_of(answered), "ok") << round << " " << a.cmd << "\n" << d.log();
        }
    }
    EXPECT_GE(flood.opened(), 80);
    const std::string log = d.log();
    EXPECT_NE(log.find("connections; closed for a new one"), std::string::npos) << log;
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
    EXPECT_EQ(log.find("PATH_UNSAFE_SYMLINK"), std::string::npos) << log;
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.finish(SIGTERM), 0) << d.output();
}

}  // namespace
}  // namespace vorlo
