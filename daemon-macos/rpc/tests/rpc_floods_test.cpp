// Other processes of the protected user flooding the server beside the app:
// this test process, named to the server as the app, keeps a connection for
// its requests and another subscribed, as the app does. Every call it makes
// is answered and every state change reaches it.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/fd.hpp"
#include "os/spawn.hpp"
#include "server_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"

using namespace vorlo;
using namespace vorlo::test;
using namespace std::chrono_literals;
using vorlo::testing::eventually;

namespace {

// A state about as large as the daemon's, kept as the daemon keeps its
// snapshot: answered without the core lock.
class KeptState final : public Handler {
public:
    Result<nlohmann::json, RpcError> handle(Command, nlohmann::json, const PeerInfo&) override {
        return nlohmann::json::parse(*state_);
    }
    std::shared_ptr<const std::string> kept_answer(Command cmd, const nlohmann::json&) override {
        return cmd == Command::StateGet ? state_ : nullptr;
    }

private:
    std::shared_ptr<const std::string> state_ =
        std::make_shared<const std::string>(nlohmann::json{{"pad", std::string(8192, 'x')}}.dump());
};

// A flooding process (flood_client); it ends when this goes.
class Flood {
public:
    Flood(const std::filesystem::path& out, std::vector<std::string> args) : out_(out) {
        auto log = os::open_file(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_TRUE(log);
        if (!log) return;
        os::SpawnSpec spec;
        spec.program = VORLO_RPC_FLOOD_CLIENT;
        spec.args = std::move(args);
        spec.in = os::Stdio::pipe();
        spec.out = os::Stdio::from(log->get());
        auto child = os::spawn(spec);
        EXPECT_TRUE(child) << child.error().display();
        if (child) child_.emplace(std::move(*child));
    }
    ~Flood() {
        if (!child_) return;
        child_->stdin_pipe.reset();
        if (!child_->wait(os::Deadline::after(vorlo::testing::kEventually))) child_->kill_and_wait();
    }
    std::size_t said(const std::string& line) const {
        const std::string out = vorlo::testing::slurp(out_);
        std::size_t n = 0;
        for (std::size_t at = out.find(line + "\n"); at != std::string::npos; at = out.find(line + "\n", at + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path out_;
    std::optional<os::Child> child_;
};

const std::string kCall = R"({"id":9,"cmd":"state.get"})";
const std::string kAnswered = R"({"id":9,"ok":true,"result":{"pad":")";

std::string event(int n) { return R"({"event":"state.changed","payload":{"n":)" + std::to_string(n) + "}}"; }

class Floods : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        app_exe = std::filesystem::read_symlink("/proc/self/exe");
        // The daemon's own write time: a reply not read holds its writer
        // that long.
        hub = std::make_shared<EventHub>();
    }
    void start_kept() {
        auto cfg = config(policy);
        cfg.handler = std::make_shared<LockedHandler>(std::make_shared<KeptState>());
        auto s = RpcServer::start(std::move(cfg));
        ASSERT_TRUE(s) << s.error();
        server = std::move(*s);
    }
    // The app's rounds, until the flood has pressed on the server for a
    // while (`pressed`): a state change sent and received, and a call
    // answered, on its kept connection or, every fourth, on a new one as
    // after a connection it gave up.
    template <class Pressed>
    void app_rounds(Client& events, Client& requests, Pressed pressed) {
        constexpr int kRounds = 24;
        const auto until = std::chrono::steady_clock::now() + vorlo::testing::kEventually;
        int i = 0;
        for (; i < kRounds || (!pressed() && std::chrono::steady_clock::now() < until); ++i) {
            hub->emit("state.changed", {{"n", i}});
            const auto got_event = events.read_body();
            ASSERT_EQ(got_event, event(i)) << i;
            std::unique_ptr<Client> fresh;
            if (i % 4 == 3) fresh = std::make_unique<Client>(path);
            auto got = (fresh ? *fresh : requests).call(kCall);
            ASSERT_TRUE(got && got->rfind(kAnswered, 0) == 0) << i << ": " << got.value_or("nothing").substr(0, 80);
        }
        EXPECT_TRUE(pressed()) << i << " rounds";
        EXPECT_FALSE(events.closed_now());
        EXPECT_FALSE(requests.closed_now());
    }
};

}  // namespace

// One process holding all but one of the places with connections that each
// send 400 state.get and never read an answer, and that opens another at
// once for each one closed: its writers are all waiting on it.
TEST_F(Floods, UnreadRepliesOfOneProcessNeverCrowdOutTheApp) {
    start_kept();
    const std::size_t flood_places = limits.max_connections - 1;
    Flood flood(dir + "/unread.out", {"unread", path, std::to_string(flood_places), "400"});
    ASSERT_TRUE(eventually([&] { return flood.said("ready") == 1; }));
    ASSERT_TRUE(eventually([&] { return lines_with(log->lines(), ": connected uid ") >= flood_places; }));

    Client events(path);
    ASSERT_EQ(events.call(R"({"id":1,"cmd":"subscribe"})"), R"({"id":1,"ok":true,"result":{"subscribed":true}})");
    Client requests(path);
    // The app's places come out of the flood's own, which it takes back at
    // once, each time from its own.
    app_rounds(events, requests, [&] { return flood.said("reopened") >= 2 * flood_places; });
    EXPECT_GE(lines_with(log->lines(), "with its reply unread at the cap of 64 connections; closed for a new one"), 1u);
}

// Eight processes holding a subscription each and subscribing again at once
// when closed, the app subscribing after them (as after a daemon restart):
// each newcomer closes the newest of another, never the app's.
TEST_F(Floods, ResubscribingProcessesNeverTakeTheAppsSubscription) {
    start_kept();
    const std::size_t cap = limits.max_subscriptions;
    std::vector<std::unique_ptr<Flood>> floods;
    for (std::size_t i = 0; i < cap; ++i) {
        floods.push_back(std::make_unique<Flood>(dir + "/sub" + std::to_string(i) + ".out",
                                                 std::vector<std::string>{"resubscribe", path}));
    }
    ASSERT_TRUE(eventually([&] { return hub->size() == cap; })) << hub->size();

    Client events(path);
    ASSERT_EQ(events.call(R"({"id":1,"cmd":"subscribe"})"), R"({"id":1,"ok":true,"result":{"subscribed":true}})");
    Client requests(path);
    // Each subscription the app's made room for closes another, around the
    // flood several times.
    app_rounds(events, requests, [&] {
        std::size_t reopened = 0;
        for (const auto& f : floods) reopened += f->said("reopened");
        return reopened >= 4 * cap;
    });
    EXPECT_EQ(lines_with(log->lines(), "rpc #" + std::to_string(cap + 1) + ": newest of the process"), 0u);
}
