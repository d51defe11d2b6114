// uninstall.run on a fixture core: what it forgets, what it removes, and a
// failed removal that leaves the daemon installed and serving.
#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "daemon-macos/sys/layout.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

using testing::answer_of;
using testing::kMainState;

const nlohmann::json kYes = {{"confirm", true}, {"keep_backups", true}};

// An installed core with a stored exit and an open window.
struct InstalledRig : testing::CoreRig {
    InstalledRig() {
        spit(fs(kMainState + "/install.json"), *testing::core_receipt().to_json());
        spit(fs(kMainState + "/secrets/proxy.json"), R"({"url":"socks5://10.0.0.2:1080"})");
        core->set_receipt(testing::core_receipt());
        core->exit_record.kind = ExitKind::Proxy;
        core->exit_record.name = "10.0.0.2:1080";
        core->fence.temp_allow_until = static_cast<std::int64_t>(testing::kT0) + 300;
        core->fence.session_until = static_cast<std::int64_t>(testing::kT0) + 3600;
    }
    Result<nlohmann::json, RpcError> uninstall(const nlohmann::json& args = kYes) {
        return core->handle(Command::UninstallRun, args, {});
    }
};

TEST(UninstallRun, RemovesTheInstallAndRefusesEverythingAfter) {
    InstalledRig rig;
    EXPECT_EQ(answer_of(rig.uninstall({{"confirm", "true"}})), "PERMISSION_DENIED CONFIRM_REQUIRED");
    EXPECT_TRUE(fs::exists(rig.fs(kMainState)));

    rig.core->fence.engine_pass = true;
    EXPECT_EQ(answer_of(rig.uninstall()), R"({"ok":true})");
    EXPECT_FALSE(rig.core->fence.engine_pass);
    EXPECT_TRUE(rig.core->uninstalled);
    EXPECT_FALSE(rig.core->receipt);
    EXPECT_FALSE(rig.core->loaded_exit);
    EXPECT_EQ(rig.core->exit_record, ExitRecord{});
    EXPECT_FALSE(rig.core->fence.temp_allow_until);
    EXPECT_FALSE(rig.core->fence.session_until);
    EXPECT_FALSE(fs::exists(rig.fs(kMainState)));
    const std::string log = rig.log_text();
    EXPECT_NE(log.find(" uninstall.run: removed; launchd bootout follows\n"), std::string::npos) << log;
    EXPECT_LT(log.find(" fence: engine port withdrawn\n"), log.find(" uninstall.run: removed; launchd bootout follows\n"))
        << log;
    EXPECT_NE(log.find(" step: "), std::string::npos) << log;
    // The job is left for the run loop: it is running this process.
    EXPECT_EQ(slurp(rig.root.path() / ".vastel-fixture/commands.log").find("bootout"), std::string::npos);

    for (Command c : {Command::UninstallRun, Command::StateGet, Command::DiagExport}) {
        EXPECT_EQ(answer_of(rig.core->handle(c, kYes, {})), "DAEMON_NOT_RUNNING UNINSTALLED") << rpc::command_name(c);
    }
    auto unlisted = rig.core->refuse_unlisted();
    ASSERT_TRUE(unlisted);
    EXPECT_EQ(unlisted->detail, "UNINSTALLED");
    EXPECT_FALSE(fs::exists(rig.fs(kMainState)));
}

TEST(UninstallRun, AFailedRemovalKeepsTheReceipt) {
    InstalledRig rig;
    EXPECT_FALSE(rig.core->refuse_unlisted());
    // A folder where the engine program goes cannot be removed as a file.
    spit(rig.fs(Layout::sing_box_bin()) / "held", "x");
    auto answer = rig.uninstall();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().code, ErrorCode::DaemonNotRunning);
    EXPECT_NE(answer.error().detail.value_or("").find(": "), std::string::npos) << *answer.error().detail;
    EXPECT_FALSE(rig.core->uninstalled);
    EXPECT_TRUE(rig.core->receipt);
    // The exit is forgotten all the same; the window stays as it was.
    EXPECT_EQ(rig.core->exit_record, ExitRecord{});
    EXPECT_TRUE(rig.core->fence.temp_allow_until);
    EXPECT_EQ(answer_of(rig.core->handle(Command::StateGet, {}, {})).rfind("{", 0), 0u);
}

}  // namespace
}  // namespace vorlo
