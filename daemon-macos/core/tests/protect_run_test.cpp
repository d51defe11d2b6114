// The protection switches through the socket of a fixture daemon, asked by
// the protected user with a subscribed connection beside.
#include <chrono>

#include <gtest/gtest.h>

#include "daemon_run_util.hpp"

namespace vorlo {
namespace {

using namespace std::chrono_literals;
using testing::DaemonRun;
using testing::error_of;
using testing::slurp;
using nlohmann::json;

// The calendar clock as the daemon reads it. Not time(): that reads the
// kernel's coarse clock, which just past a second boundary may still show
// the second before.
std::int64_t unix_now() {
    // The cast drops the fraction, so two readings around a request can be equal or a second
    // apart; the bounds built on them have to be inclusive.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A subscribed connection of the protected user.
class Subscriber {
public:
    // The constructor does the whole handshake. ok() is true only when the connection opened, the
    // subscribe frame was written and the first frame back was a successful response. Reading that
    // response here matters: next() would take it for a non-event frame and return nothing.
    explicit Subscriber(DaemonRun& d) : client_(d.socket().string(), testing::test_user().uid, testing::test_user().gid) {
        ok_ = client_.fd() >= 0 &&
              rpc::write_frame(client_.fd(), Request{1, "subscribe", json::object()}, os::Deadline::after(30s)) &&
              [&] {
                  auto f = rpc::read_frame(client_.fd(), os::Deadline::after(30s));
                  return f && f->response() && f->response()->ok;
              }();
    }
    bool ok() const { return ok_; }
    // Waits up to 30 seconds. A timeout, a closed connection and a frame that is no event all give
    // nullopt, which ends the caller's loop.
    std::optional<EventFrame> next() {
        auto f = rpc::read_frame(client_.fd(), os::Deadline::after(30s));
        if (!f || !f->event()) return std::nullopt;
        return *f->event();
    }

private:
    testing::PeerClient client_;
    bool ok_ = false;
};

TEST(ProtectRun, OnWithProgressStateAndFence) {
    DaemonRun d;
    // The receipt has to be there before the requests: without one the protect commands answer
    // NOT_INSTALLED, as the second test shows.
    d.receipt();
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    // From off, so that turning on changes the pushed state.
    ASSERT_EQ(error_of(d.ask("protect.off", {{"confirm", true}})), "ok") << d.log();
    Subscriber sub(d);
    ASSERT_TRUE(sub.ok());

    // The daemon picks session_until somewhere between these two readings. With before = 1000 and
    // after = 1002, the test accepts 1060 to 1062.
    const auto before = unix_now();
    auto r = d.ask("protect.on", {{"session_minutes", 0}});
    const auto after = unix_now();
    ASSERT_EQ(error_of(r), "ok");
    EXPECT_EQ(r->result->dump(), R"({"error_code":null,"ok":true})");

    std::vector<std::string> seen;
    // Collects up to the first state.changed that follows a progress event. An earlier one, such
    // as a late push from the protect.off above, is passed over because seen is still empty. If
    // the events stop early, the comparison below shows which are missing.
    while (auto e = sub.next()) {
        if (e->event == "progress") {
            EXPECT_EQ(e->payload["op"], "protect.on");
            seen.push_back(e->payload["percent"].dump() + " " + e->payload["text"].get<std::string>());
        } else if (e->event == "state.changed" && !seen.empty()) {
            seen.push_back("state pending=" + e->payload["pending"].dump());
            break;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"20 正在装围栏", "60 正在启动引擎", "100 完成", "state pending=null"}));

    const json fence = json::parse(slurp(d.state("fence.json")), nullptr, false);
    EXPECT_EQ(fence["enabled"], true);
    EXPECT_EQ(fence["engine_pass"], false);
    ASSERT_TRUE(fence["session_until"].is_number_integer()) << fence.dump();
    // A request for 0 minutes still gives a session of 60 seconds, so zero neither ends at once
    // nor means no limit.
    EXPECT_GE(fence["session_until"].get<std::int64_t>(), before + 60);
    EXPECT_LE(fence["session_until"].get<std::int64_t>(), after + 60);
    EXPECT_NE(d.log().find(" protect.on: fence applied (deny stage)\n"), std::string::npos) << d.log();
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

TEST(ProtectRun, GatesWithoutAReceipt) {
    DaemonRun d;
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    struct Case {
        const char* cmd;
        json args;
        const char* want;
    };
    const json yes = {{"confirm", true}};
    const Case cases[] = {
        {"protect.on", json::object(), "PERMISSION_DENIED NOT_INSTALLED"},
        {"protect.off", yes, "PERMISSION_DENIED NOT_INSTALLED"},
        {"protect.allow_temp", yes, "PERMISSION_DENIED NOT_INSTALLED"},
        {"protect.resume", json::object(), "PERMISSION_DENIED NOT_INSTALLED"},
        // The confirmation is asked for first.
        {"protect.off", json::object(), "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {"protect.allow_temp", {{"minutes", 5}}, "PERMISSION_DENIED CONFIRM_REQUIRED"},
    };
    // The first four cases pass the confirmation or need none, so the missing receipt refuses
    // them. The last two lack both, and their answer shows which check comes first.
    for (const auto& c : cases) EXPECT_EQ(error_of(d.ask(c.cmd, c.args)), c.want) << c.cmd << " " << c.args;
    // A refused command must not leave a fence file behind.
    EXPECT_FALSE(std::filesystem::exists(d.state("fence.json")));
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

}  // namespace
}  // namespace vorlo
