// The exit commands over the socket of a fixture daemon on the canned network.
#include <ctime>

#include <gtest/gtest.h>

#include "daemon_run_util.hpp"
#include "exit_cmds_test_util.hpp"

namespace vorlo {
namespace {

using testing::DaemonRun;
using testing::error_of;
using testing::slurp;
using testing::spit;

// The daemon in this test is a running process, so a fixed date in the key file would expire one
// day. tm_year counts from 1900, hence 1901 for the following year: in 2026 it holds 126, and the
// result is "2027".
std::string next_year() {
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return std::to_string(utc.tm_year + 1901);
}

TEST(DaemonRun, ExitCommandsOnTheCannedNetwork) {
    // One daemon serves the whole test, and the order matters: the proxy must be set before
    // exit.test and exit.list_routes have a channel to report on.
    DaemonRun d;
    d.receipt();
    d.start();
    ASSERT_TRUE(d.serving()) << d.log() << d.output();
    const std::string year = next_year();
    const std::string& password = testing::kProxyPass;

    // Named paths are read below the root, relative ones refused.
    const std::string key_path = "/Users/alice/Downloads/k.conf";
    spit(d.root() / "Users/alice/Downloads/k.conf", testing::key_file_for(year + "-12-31"));
    // One of the two paths is relative and yields no row, yet the call as a whole succeeds. The
    // row that comes back carries the expiry as year and month only.
    auto found = d.ask("exit.detect_files", {{"paths", {key_path, "Downloads/k.conf"}}});
    ASSERT_TRUE(found && found->ok && found->result) << error_of(found);
    EXPECT_EQ(found->result->dump(),
              R"([{"expires":")" + year + R"(-12","name":"Tokyo","path":")" + key_path + R"("}])");

    // No path of a key file answers on the canned network.
    auto imported = d.ask("exit.import_key", {{"paths", {key_path}}});
    // Two results are told apart here: the request itself was handled, so the outer ok holds,
    // while the import's own "ok" inside the result is false.
    ASSERT_TRUE(imported && imported->ok && imported->result) << error_of(imported);
    EXPECT_EQ(imported->result->dump(), R"({"error_code":"PROXY_UNREACHABLE","expires":")" + year +
                                            R"(-12","name":"Tokyo","ok":false})");
    EXPECT_NE(d.log().find(" exit: nothing answered on any path\n"), std::string::npos) << d.log();

    // A proxy comes up, answers the test and shows as the current route.
    auto refused = d.ask("exit.set_proxy", {{"url", "ftp://bob:" + password + "@h.example:21"}});
    ASSERT_TRUE(refused && refused->ok && refused->result) << error_of(refused);
    EXPECT_EQ(refused->result->dump(), R"({"detail":"PROXY_SCHEME_UNSUPPORTED","error_code":"PROXY_URL_INVALID","ok":false})");
    auto set = d.ask("exit.set_proxy", {{"url", "socks5://10.0.0.2:1080"}, {"user", "bob"}, {"pass", password}});
    ASSERT_TRUE(set && set->ok && set->result) << error_of(set);
    EXPECT_EQ(set->result->dump(), R"({"error_code":null,"ok":true})") << d.log();
    auto tested = d.ask("exit.test");
    ASSERT_TRUE(tested && tested->ok && tested->result) << error_of(tested);
    EXPECT_EQ(tested->result->dump(), R"({"error_code":null,"exit_ip":"203.0.113.10","latency_ms":38,"ok":true})");
    auto routes = d.ask("exit.list_routes");
    ASSERT_TRUE(routes && routes->ok && routes->result) << error_of(routes);
    EXPECT_EQ(routes->result->dump(),
              R"([{"current":true,"kbps_up":0,"latency_ms":38,"reliable":true,"route":"proxy"}])");

    // Taken while the daemon still answers. The log and status file are read only after it has
    // ended, so what it writes on shutdown is searched too.
    auto state = d.ask("state.get");
    ASSERT_TRUE(state && state->ok && state->result);
    EXPECT_EQ(d.finish(SIGTERM), 0);
    for (const std::string& text : {d.log(), slurp(d.state("engine-status.json")), state->result->dump()}) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
        EXPECT_EQ(text.find("PrivateKey"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace vorlo
