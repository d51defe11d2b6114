// The commands that end or report on the daemon, through the program run as
// its callers run it: uninstall.run winds it down, update.install restarts
// it, diag.export answers its document and leaves no file.
#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "core_test_util.hpp"
#include "daemon_run_util.hpp"
#include "testing/release_signer.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::DaemonRun;
using testing::error_of;
using testing::slurp;
using testing::spit;

using testing::kPkg;

const std::string kNextPkgBytes = "xar! the next release\n";

std::string run_line(bool restarting, bool uninstalled) {
    return nlohmann::json{{"id", "main"}, {"op", "run"}, {"restarting", restarting}, {"status", "PASS"},
                          {"uninstalled", uninstalled}}
               .dump() +
           "\n";
}

nlohmann::json update_args(const testing::KeyPair& kp) {
    const std::string doc = nlohmann::json{{"v", 1},
                                           {"iss", "test-key1"},
                                           {"updated_at", 1767000000},
                                           {"version", "0.1.10"},
                                           {"notes_url", "https://vorlo.example/notes"},
                                           {"macos",
                                            {{"url", "https://vorlo.example/Vorlo.pkg"},
                                             {"sha256", sha256_hex(kNextPkgBytes)},
                                             {"size", kNextPkgBytes.size()}}}}
                                .dump();
    return {{"path", kPkg}, {"manifest", doc}, {"sig", kp.sign(doc)}, {"lang", "zh-CN"}};
}

// Frames written back to back on one connection, then their answers: the
// daemon answers them all before the run loop sees the uninstall.
std::vector<std::string> pipelined(DaemonRun& d, const std::vector<std::pair<std::string, nlohmann::json>>& asks) {
    using namespace std::chrono_literals;
    const auto u = testing::test_user();
    testing::PeerClient client(d.socket().string(), u.uid, u.gid, {});
    std::vector<std::string> out;
    if (client.fd() < 0) return out;
    std::uint64_t id = 1;
    for (const auto& [cmd, args] : asks)
        if (!rpc::write_frame(client.fd(), Request{id++, cmd, args}, os::Deadline::after(30s))) return out;
    for (std::size_t i = 0; i < asks.size(); ++i) {
        auto frame = rpc::read_frame(client.fd(), os::Deadline::after(30s));
        if (!frame || !frame->response()) break;
        const Response& r = *frame->response();
        out.push_back(r.ok ? (r.result ? r.result->dump() : "ok") : error_of(Result<Response, std::string>(r)));
    }
    return out;
}

TEST(EndingRun, UninstallRunWindsTheDaemonDown) {
    DaemonRun d;
    d.receipt();
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    EXPECT_EQ(error_of(d.ask("uninstall.run")), "PERMISSION_DENIED CONFIRM_REQUIRED");

    const auto answers = pipelined(d, {{"uninstall.run", {{"confirm", true}}},
                                       {"state.get", nlohmann::json::object()},
                                       {"uninstall.run", {{"confirm", true}}},
                                       {"no.such.command", nlohmann::json::object()}});
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"ok":true})", "DAEMON_NOT_RUNNING UNINSTALLED",
                                                 "DAEMON_NOT_RUNNING UNINSTALLED", "DAEMON_NOT_RUNNING UNINSTALLED"}));

    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(d.output(), run_line(false, true));
    EXPECT_FALSE(fs::exists(d.root() / "var/run/brenmoor"));
    EXPECT_FALSE(fs::exists(d.state("")));
    EXPECT_EQ(slurp(d.root() / ".vastel-fixture/commands.log").find("bootout"), std::string::npos);
}

TEST(EndingRun, AnInstalledUpdateRestartsTheDaemonAndBecomesTheFloor) {
    testing::KeyPair kp;
    DaemonRun d;
    d.add_env("VASTEL_RELEASE_PUBKEYS=test-key1:" + kp.pk_hex());
    d.receipt();
    spit(d.root() / kPkg.substr(1), kNextPkgBytes);
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    auto r = d.ask("update.install", update_args(kp));
    ASSERT_TRUE(r && r->ok && r->result) << error_of(r);
    EXPECT_EQ(r->result->dump(), R"({"error_code":null,"ok":true,"version":"0.1.10"})");
    EXPECT_EQ(d.finish(), 0);
    EXPECT_EQ(d.output(), run_line(true, false));

    // The new program's first answer to the same release.
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    r = d.ask("update.install", update_args(kp));
    ASSERT_TRUE(r && r->ok && r->result) << error_of(r);
    EXPECT_EQ((*r->result)["detail"], "UPDATE_SUPERSEDED");
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

TEST(EndingRun, TheReleaseKeyVariable) {
    struct Case {
        const char* what;
        std::string value;
        std::string log;
    };
    testing::KeyPair kp;
    const Case cases[] = {
        // One entry without ":" leaves the built-in set, which lacks the test key.
        {"no colon", "test-key1:" + kp.pk_hex() + ",garbage", "unknown issuer test-key1"},
        {"only blanks and commas", " , ,", "unknown issuer test-key1"},
    };
    for (const auto& c : cases) {
        DaemonRun d;
        d.add_env("VASTEL_RELEASE_PUBKEYS=" + c.value);
        d.receipt();
        spit(d.root() / kPkg.substr(1), kNextPkgBytes);
        d.start();
        ASSERT_TRUE(d.serving()) << c.what << d.log();
        auto r = d.ask("update.install", update_args(kp));
        ASSERT_TRUE(r && r->ok && r->result) << c.what << error_of(r);
        EXPECT_EQ((*r->result)["detail"], "UPDATE_UNTRUSTED_SIGNER") << c.what;
        EXPECT_NE(d.log().find(c.log), std::string::npos) << c.what << d.log();
        EXPECT_EQ(d.finish(SIGTERM), 0) << c.what;
    }
}

// Through the socket the whole document comes back in its frame, and the
// run folder holds nothing but the socket.
TEST(EndingRun, DiagExportAnswersTheDocumentAndLeavesNoFile) {
    DaemonRun d;
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    auto r = d.ask("diag.export");
    ASSERT_TRUE(r && r->ok && r->result) << error_of(r);
    const auto& doc = *r->result;
    EXPECT_EQ(doc["brenmoor_diag"], 1);
    EXPECT_EQ(doc["daemon"]["mode"], "fixture");
    EXPECT_TRUE(doc["status"].is_object());
    EXPECT_FALSE(doc["vasteld_log_tail"].empty());
    EXPECT_FALSE(doc.contains("path"));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.root() / "var/run/brenmoor")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"main.sock"});
    EXPECT_EQ(d.finish(SIGTERM), 0);
}

}  // namespace
}  // namespace vorlo
