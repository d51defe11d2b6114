// `run` as a person or launchd starts it: one daemon per install, and a
// word on standard error while it waits for the install receipt.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon_run_util.hpp"

namespace vorlo {
namespace {

using testing::DaemonRun;
using testing::eventually;
using testing::slurp;

// Takes the lock through its whole life: held by the first daemon, refused to the second, and free
// for the third after the first has stopped.
TEST(CliRun, ASecondDaemonOnTheSameInstallIsRefusedAndTheFirstServesOn) {
    DaemonRun first;
    first.receipt();
    first.start();
    // The second may start only once the first serves; otherwise either of them could get the
    // lock.
    ASSERT_TRUE(first.serving()) << first.log() << first.output();

    DaemonRun second;
    // The same root means the same state folder, and so the same lock file.
    second.start(first.root());
    EXPECT_EQ(second.finish(), 2) << "refused before it ran";
    const auto refused = nlohmann::json::parse(second.output(), nullptr, false);
    ASSERT_TRUE(refused.is_object()) << second.output();
    EXPECT_EQ(refused["error_code"], "SOCKET_BIND_FAILED");
    EXPECT_EQ(refused["op"], "run");
    EXPECT_EQ(refused["status"], "FAIL");
    const std::string detail = refused["detail"].get<std::string>();
    // rfind from position 0 finds the text only at the very start, so this is a prefix test; the
    // rest of the detail names the lock file.
    EXPECT_EQ(detail.rfind(first.socket().string() + ": another vasteld serves install main", 0), 0u) << detail;

    // The refused one touched nothing the first one serves with.
    EXPECT_TRUE(std::filesystem::exists(first.socket()));
    // A socket file can outlive its listener, so an answered request is what shows the first
    // daemon is still reachable.
    const auto answered = first.ask("state.get");
    ASSERT_TRUE(answered && answered->ok) << testing::error_of(answered);
    const std::string log = first.log();
    // The first and last match are at the same place only if the line does not occur twice, as it
    // would had the second daemon begun to start.
    EXPECT_EQ(log.find("starting for id main"), log.rfind("starting for id main")) << log;

    EXPECT_EQ(first.finish(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(first.socket()));

    // Once the first has stopped, the lock is free again (the log is the
    // first root's).
    DaemonRun third;
    third.start(first.root());
    // One such line is left from the first daemon, so the third is up when a second one appears.
    ASSERT_TRUE(eventually([&] {
        const std::string now = first.log();
        const auto at = now.find("rpc: listening on");
        return at != std::string::npos && now.find("rpc: listening on", at + 1) != std::string::npos;
    })) << third.output();
    EXPECT_EQ(third.finish(SIGTERM), 0) << third.output();
}

TEST(CliRun, WaitingForTheReceiptIsSaidOnStandardError) {
    testing::TempDir root;
    testing::TempDir out;
    ::chmod(root.path().c_str(), 0755);
    const auto user = testing::test_user();
    const std::filesystem::path receipt = root / testing::kDaemonState / "install.json";
    const std::filesystem::path err = out / "err";
    // No "--uid" and no receipt yet: the two conditions under which `run` waits. Standard error
    // goes to a file so it can be read while the program runs.
    testing::Child run({VORLO_VASTELD, "run", "--id", "main", "--root", root.str()},
                       {"TZ=UTC", "PATH=/usr/bin:/bin", std::string("VASTEL_SING_BOX=") + VORLO_SING_BOX},
                       std::nullopt, err.string());
    const std::string note = "vasteld: no install receipt at " + receipt.string() +
                             " yet; waiting up to 60 s for an install to write it (--uid starts without one)\n";
    // Compares the whole file, so nothing else may have been written before the receipt arrives.
    ASSERT_TRUE(eventually([&] { return slurp(err) == note; })) << slurp(err);

    // The receipt's user ends the wait; the note is not said again.
    testing::spit(receipt, nlohmann::json{{"uid", user.uid}, {"gid_user", user.gid}, {"home", "/Users/alice"}}.dump());
    const std::filesystem::path socket = root / "var/run/brenmoor/main.sock";
    // The socket appears only after the wait has ended, so it shows that the new receipt was
    // picked up.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(30))) << slurp(err);
    run.signal(SIGTERM);
    const auto status = run.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    // WIFEXITED tells a normal exit from death by the signal; the daemon has to handle SIGTERM and
    // return 0.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp(err);
    const std::string all = slurp(err);
    EXPECT_EQ(all.rfind(note, 0), 0u) << all;
    // The search starts at position 1 to pass over the note at the start of the file; another
    // match would mean it was repeated.
    EXPECT_EQ(all.find("vasteld: no install receipt", 1), std::string::npos) << all;
}

}  // namespace
}  // namespace vorlo
