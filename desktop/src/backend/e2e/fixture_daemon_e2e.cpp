// The backend against the real daemon in its fixture mode. The daemon admits
// only the user it protects, the tests' unprivileged user, so CTest runs this
// program twice: as that user, and as the caller (as root it checks that
// another uid is refused).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend/wire_readers.hpp"
#include "exit/date.hpp"
#include "ipc/install_id.hpp"
#include "testing/children.hpp"
#include "testing/files.hpp"
#include "testing/ports.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_user.hpp"
#include "../tests/recording_hooks.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A built program, or the copy the test runner staged where the test user
// can start it.
std::string program(const char* staged, const char* built) {
    const char* copy = std::getenv(staged);
    return copy && *copy ? copy : built;
}

class FixtureDaemon {
public:
    FixtureDaemon() {
        ::chmod(root_.path().c_str(), 0755);
        const auto user = testing::test_user();
        child_.emplace(std::vector<std::string>{program("VORLO_VASTELD", VORLO_VASTELD), "run", "--id", "main", "--root", root_.str(), "--uid",
                                                std::to_string(user.uid), "--gid", std::to_string(user.gid), "--home",
                                                "/Users/alice", "--user", "alice"},
                       std::vector<std::string>{"TZ=UTC", "PATH=/usr/bin:/bin",
                                                "VASTEL_SING_BOX=" + program("VORLO_SING_BOX", VORLO_SING_BOX)},
                       std::nullopt, (root_.path() / "out").string());
    }
    ~FixtureDaemon() {
        if (child_->running()) child_->stop();
    }

    fs::path socket() const { return root_.path() / "var/run/brenmoor/main.sock"; }
    // An install for the daemon to find on its next tick; the gid is one the
    // test user does not carry.
    void receipt() {
        const json doc = {{"id", "main"},       {"port", testing::free_port()},
                          {"group", layout::group_name("main")}, {"gid", 7777},
                          {"helpers", json::object()}, {"desktop_policy", "POLICY_PINNED"},
                          {"version", "0.1.7"}};
        testing::spit(root_.path() / "Library/Application Support/Brenmoor/main/install.json", doc.dump(2));
    }
    std::string output() const { return testing::slurp(root_.path() / "out"); }
    bool serving() {
        for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
            if (DaemonClient::connect(socket())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    testing::TempDir root_;
    std::optional<testing::Child> child_;
};

std::shared_ptr<RealBackend> backend_for(const testing::TempDir& dir, const fs::path& socket) {
    BackendConfig c;
    c.data_dir = dir / "data";
    c.home = dir / "home";
    c.socket_path = socket;
    return RealBackend::create(c);
}

TEST(FixtureDaemon, StateGetReadsAsTheProtectedUser) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    FixtureDaemon d;
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = backend_for(app, d.socket());

    auto got = b->daemon_call("state.get", json::object(), 30s);
    ASSERT_TRUE(got) << got.error().detail();
    auto state = app_wire::read_state(*got);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->daemon.running);
    EXPECT_EQ(state->exit.kind, ExitKind::None);
    EXPECT_EQ(state->surfaces.size(), 3u);

    // The daemon's gates answer as daemon errors; the connection is kept.
    auto off = b->daemon_call_json("protect.off", json::object(), 30s);
    EXPECT_EQ(off, (nlohmann::ordered_json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "CONFIRM_REQUIRED"}}));
    ASSERT_TRUE(b->call("settings.set", {{"key", "language"}, {"value", "en"}}));
    auto english = b->daemon_call("state.get", json::object(), 30s);
    ASSERT_TRUE(english) << english.error().detail();
    EXPECT_TRUE(app_wire::read_state(*english));
}

bool wait_for(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// With an install and the subscriber running: the protection commands reach
// the daemon's own handlers and the interface hears of the outcome twice,
// from the dispatcher at once and from the daemon's push.
TEST(FixtureDaemon, ProtectionCommandsWithAnInstall) {
    if (::getuid() != testing::test_user().uid) GTEST_SKIP() << "needs to run as the protected user";
    FixtureDaemon d;
    d.receipt();
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = backend_for(app, d.socket());
    auto hooks = std::make_shared<testing::RecordingHooks>();
    b->start(hooks);
    // The receipt is read on a tick; until then the daemon says NOT_INSTALLED.
    ASSERT_TRUE(wait_for([&] {
        auto on = b->daemon_call("protect.on", json::object(), 30s);
        return on.ok();
    })) << d.output();
    auto lights = [&] {
        std::vector<std::string> out;
        for (const auto& e : hooks->events())
            if (e.event == "state:changed") out.push_back(e.payload.value("light", ""));
        return out;
    };

    const auto before = lights().size();
    auto off = b->call("protect.off", {{"confirm", true}});
    ASSERT_TRUE(off) << off.error().dump();
    EXPECT_EQ(*off, json({{"ok", true}}));
    EXPECT_GE(lights().size(), before + 1) << "the dispatcher's state follows at once";
    EXPECT_TRUE(wait_for([&] {
        const auto l = lights();
        return std::count(l.begin() + static_cast<std::ptrdiff_t>(before), l.end(), "off") >= 2;
    })) << "and the daemon's push shows protection off";

    ASSERT_TRUE(b->daemon_call("protect.on", json::object(), 30s));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto window = b->call("protect.allow_temp", {{"confirm", true}, {"minutes", 500}});
    const auto later = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    ASSERT_TRUE(window) << window.error().dump();
    EXPECT_EQ((*window)["ok"], true) << window->dump();
    // The daemon runs in UTC; the window is capped at one hour.
    const std::string until = (*window)["until"].get<std::string>();
    EXPECT_GE(until, date::rfc3339_utc(now + 3600)) << until;
    EXPECT_LE(until, date::rfc3339_utc(later + 3600)) << until;
}

TEST(FixtureDaemon, ARootClientIsRefused) {
    if (::geteuid() != 0 || !testing::test_user().cross_uid) GTEST_SKIP() << "needs root beside the protected user";
    FixtureDaemon d;
    ASSERT_TRUE(d.serving()) << d.output();
    testing::TempDir app;
    auto b = backend_for(app, d.socket());
    auto got = b->daemon_call("state.get", json::object(), 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), DaemonError::from_rpc(RpcError{ErrorCode::PermissionDenied, "PEER_REFUSED"}));
    EXPECT_EQ(b->daemon_call_json("state.get", json::object(), 30s),
              (nlohmann::ordered_json{{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "PEER_REFUSED"}}));
}

}  // namespace
}  // namespace vorlo
