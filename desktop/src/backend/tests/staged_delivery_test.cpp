// Handing the staged exit to a daemon: what is sent, and when the exit stays
// staged for the next try.
#include <gtest/gtest.h>

#include "backend/real_backend.hpp"
#include "backend_fixture.hpp"
#include "testing/fake_daemon.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeDaemon;
using testing::FakeRequest;
using testing::FakeStep;

const StagedExit kBareProxy = StagedProxyExit{std::nullopt, std::nullopt, "socks5://example.org:1080", "example.org"};
const StagedExit kAuthProxy = StagedProxyExit{"bob", "s3cret", "http://proxy.example:8080", "proxy.example"};
// The byte 0xff can't occur in valid UTF-8, and nlohmann's dump() throws on such a string by
// default, so the content has to be repaired before it is sent.
const StagedExit kKeyFileExit = StagedKeyExit{"2026-12", "/tmp/US1-VL-20261030-01.conf", "header\xff\n", "U1"};

// Returns a copy, so the handle from lock_state() lives only until the return statement ends.
std::optional<StagedExit> staged(RealBackend& b) { return b.lock_state()->staged_exit; }

TEST(StagedDelivery, NothingStagedSendsNothing) {
    testing::BackendRig rig;
    // A daemon does listen here, so zero connections means that none was tried, not that none
    // could be made.
    FakeDaemon d(rig.socket(), [](const FakeRequest& r) { return std::vector{FakeDaemon::ok(r, nullptr)}; });
    auto b = rig.make();
    EXPECT_EQ(b->apply_staged_exit(), (ordered_json{{"ok", true}, {"error_code", nullptr}}));
    EXPECT_EQ(d.connections(), 0);
}

TEST(StagedDelivery, EachVariantGoesAsItsCommand) {
    struct Case {
        const char* what;
        StagedExit exit;
        std::string cmd;
        json args;
    };
    const Case cases[] = {
        {"no credentials", kBareProxy, "exit.set_proxy",
         {{"url", "socks5://example.org:1080"}, {"user", nullptr}, {"pass", nullptr}}},
        {"credentials", kAuthProxy, "exit.set_proxy", {{"url", "http://proxy.example:8080"}, {"user", "bob"}, {"pass", "s3cret"}}},
        {"key file, invalid bytes replaced", kKeyFileExit, "exit.import_key",
         {{"path", "/tmp/US1-VL-20261030-01.conf"}, {"content", "header\xef\xbf\xbd\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh rig and daemon for each case keep the request list to this case alone, which the
        // count of one below relies on.
        testing::BackendRig rig;
        const json accepted = {{"ok", true}, {"error_code", nullptr}, {"name", "from the daemon"}};
        // The script holds `accepted` by reference, so that object is declared first and outlives
        // the daemon.
        FakeDaemon d(rig.socket(), [&](const FakeRequest& r) { return std::vector{FakeDaemon::ok(r, accepted)}; });
        auto b = rig.make();
        b->lock_state()->staged_exit = c.exit;
        // The daemon's result comes back whole, including the name field that the delivery itself
        // has no use for.
        EXPECT_EQ(b->apply_staged_exit(), accepted);
        EXPECT_FALSE(staged(*b));
        auto requests = d.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request.cmd, c.cmd);
        // The language goes along with both commands, so it is added here and not repeated in the
        // table.
        json want = c.args;
        want["lang"] = "zh-CN";
        EXPECT_EQ(requests[0].request.args, want);
    }
}

// The exit is cleared only by a result object whose ok is the boolean true. The number 1, a bare
// true and an error each leave it staged, and the caller still gets the result or error as JSON.
TEST(StagedDelivery, AnythingButAnAcceptedResultKeepsTheExit) {
    struct Case {
        const char* what;
        std::function<std::vector<FakeStep>(const FakeRequest&)> script;  // none: no daemon listens
        ordered_json want;
    };
    const json refused = {{"ok", false}, {"error_code", "PROXY_UNREACHABLE"}};
    const Case cases[] = {
        {"ok false in the result", [&](const FakeRequest& r) { return std::vector{FakeDaemon::ok(r, refused)}; },
         ordered_json(refused)},
        {"a result that is no object", [](const FakeRequest& r) { return std::vector{FakeDaemon::ok(r, true)}; }, true},
        {"ok that is not the boolean true",
         [](const FakeRequest& r) { return std::vector{FakeDaemon::ok(r, {{"ok", 1}})}; }, ordered_json{{"ok", 1}}},
        {"a daemon error",
         [](const FakeRequest& r) {
             // An error frame is turned into the same shape as a refusal: ok false, the code as
             // error_code and the message as detail.
             return std::vector{FakeStep::answer(
                 Response::failure(r.request.id, RpcError{ErrorCode::PermissionDenied, "NOT_INSTALLED"}))};
         },
         {{"ok", false}, {"error_code", "PERMISSION_DENIED"}, {"detail", "NOT_INSTALLED"}}},
        {"no daemon", nullptr, {{"ok", false}, {"error_code", "DAEMON_NOT_RUNNING"}, {"detail", "SOCKET_UNAVAILABLE"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::BackendRig rig;
        // Left empty for the case without a script, so nothing listens on the socket and the
        // connection itself fails.
        std::optional<FakeDaemon> d;
        if (c.script) d.emplace(rig.socket(), c.script);
        auto b = rig.make();
        b->lock_state()->staged_exit = kAuthProxy;
        EXPECT_EQ(b->apply_staged_exit(), c.want);
        // The exit is kept whole, user and password included, so a later try can send the same
        // command.
        EXPECT_EQ(staged(*b), kAuthProxy);
    }
}

}  // namespace
}  // namespace vorlo
