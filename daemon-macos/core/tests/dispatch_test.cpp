#include <gtest/gtest.h>

#include "core_test_util.hpp"

namespace vorlo {
namespace {

using testing::outcome;

TEST(Dispatch, GatesComeBeforeTheHandlerConfirmationFirst) {
    struct Case {
        Command cmd;
        nlohmann::json args;
        bool installed;
        std::string want;
    };
    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json yes = {{"confirm", true}};
    const std::string later = "NOT_IMPLEMENTED COMMAND_NOT_ALLOWED: ";
    const Case cases[] = {
        {Command::ProtectOff, none, false, "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {Command::ProtectOff, {{"confirm", "true"}}, true, "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {Command::ProtectOff, {{"confirm", 1}}, true, "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {Command::ProtectOff, {{"confirm", false}}, true, "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {Command::ProtectOff, yes, false, "PERMISSION_DENIED NOT_INSTALLED"},
        {Command::ProtectOff, yes, true, "ok"},
        {Command::ProtectAllowTemp, none, false, "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {Command::UninstallRun, yes, false, "PERMISSION_DENIED NOT_INSTALLED"},
        {Command::ClaudeRelaunch, none, false, "PERMISSION_DENIED CONFIRM_REQUIRED"},
        {Command::ProtectOn, none, false, "PERMISSION_DENIED NOT_INSTALLED"},
        {Command::ProtectOn, none, true, "ok"},
        {Command::ExitSetProxy, none, false, "PERMISSION_DENIED NOT_INSTALLED"},
        {Command::ExitImportKey, none, false, "PERMISSION_DENIED NOT_INSTALLED"},
        {Command::ExitTest, none, false, "PERMISSION_DENIED NOT_INSTALLED"},
        {Command::UpdateInstall, none, false, "PERMISSION_DENIED NOT_INSTALLED"},
        {Command::ProtectResume, none, false, "PERMISSION_DENIED NOT_INSTALLED"},
        {Command::SettingsApply, none, false, "PERMISSION_DENIED NOT_INSTALLED"},
        // No receipt gate: these answer (or will) without an install.
        {Command::ExitListRoutes, none, false, "ok"},
        {Command::ExitDetectFiles, none, false, "ok"},
        {Command::HealthRun, none, false, "ok"},
        {Command::HealthFix, none, false, "NOT_IMPLEMENTED ITEM_ID_INVALID"},
        {Command::DiagExport, none, false, "ok"},
        {Command::SurfaceDetails, none, false, "NOT_IMPLEMENTED SURFACE_ID_INVALID"},
        {Command::StateGet, none, false, "ok"},
        // The server answers "subscribe" itself; the core never serves it.
        {Command::Subscribe, none, true, later + "subscribe"},
    };
    for (const auto& c : cases) {
        testing::CoreRig rig;
        if (c.installed) rig.core->set_receipt(testing::core_receipt());
        EXPECT_EQ(outcome(rig.core->handle(c.cmd, c.args, {})), c.want)
            << rpc::command_name(c.cmd) << " " << c.args.dump();
    }
}

TEST(Dispatch, UninstalledRefusesEverything) {
    testing::CoreRig rig;
    rig.core->set_receipt(testing::core_receipt());
    rig.core->uninstalled = true;
    for (Command c : {Command::StateGet, Command::ProtectOff, Command::Subscribe}) {
        EXPECT_EQ(outcome(rig.core->handle(c, {{"confirm", true}}, {})), "DAEMON_NOT_RUNNING UNINSTALLED");
    }
}

TEST(Dispatch, NoCommandLeavesALongOperationBehind) {
    testing::CoreRig rig;
    for (Command c : {Command::StateGet, Command::ProtectOff, Command::ProtectOn}) {
        rig.core->emit_progress(ProgressStep::ProtectFence);
        ASSERT_TRUE(rig.core->pending.has_value());
        (void)rig.core->handle(c, nlohmann::json::object(), {});
        EXPECT_FALSE(rig.core->pending.has_value()) << rpc::command_name(c);
    }
}

TEST(Dispatch, ProgressEventsAndThePendingRecord) {
    testing::CoreRig rig;
    testing::EventReader events(*rig.hub);
    rig.core->emit_progress(ProgressStep::KeyCheck);
    rig.core->emit_progress(ProgressStep::KeySave);
    ASSERT_TRUE(rig.core->pending);
    EXPECT_EQ(rig.core->pending->op, LongOp::ExitImportKey);
    EXPECT_EQ(rig.core->pending->percent, 30);
    EXPECT_EQ(rig.core->pending->text, "正在保存密钥");

    // The wire text stays as it always was: Chinese, by operation and percent.
    for (const char* want : {R"({"op":"exit.import_key","percent":10,"text":"正在校验密钥文件"})",
                             R"({"op":"exit.import_key","percent":30,"text":"正在保存密钥"})"}) {
        auto e = events.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->event, "progress");
        EXPECT_EQ(e->payload.dump(), want);
    }
}

}  // namespace
}  // namespace vorlo
