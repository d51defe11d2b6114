// What the daemon says while isolation is off, and of an editor that starts
// Claude its own way: Claude Code's settings then send Claude where the
// light says it goes, and a Claude the fence cannot reach is never an ok.
#include <gtest/gtest.h>

#include "exit_rig.hpp"

namespace vorlo {
namespace {

using nlohmann::json;
using testing::answer_of;
using testing::ExitRig;
using testing::kConfirm;
using testing::slurp;
using testing::spit;
using testing::Stored;

const std::string kDesktop = "/Applications/Claude.app/Contents/MacOS/Claude";
const std::string kCodeSettings = "/Users/alice/Library/Application Support/Code/User/settings.json";

Result<json, RpcError> run(ExitRig& rig, Command cmd, const json& args = json::object()) {
    return rig.core->handle(cmd, args, {});
}

// The proxy Claude Code hands Claude from the managed settings, as its HTTP
// client picks it: the upper-case variable, else the lower-case one; none
// means it connects directly.
std::string proxy_for_claude(const ExitRig& rig) {
    const json f = json::parse(slurp(rig.fs(Layout::fragment())), nullptr, false);
    if (!f.is_object() || !f.contains("env")) return "no settings";
    for (const char* key : {"HTTPS_PROXY", "https_proxy"})
        if (f["env"].contains(key)) return f["env"][key].get<std::string>();
    return "direct";
}

TEST(WhileOff, ClaudeCodeSendsClaudeDirectAndBackThroughTheEngineOnProtectOn) {
    ExitRig rig(Stored::Proxy);
    ASSERT_EQ(testing::outcome(rig.core->bring_up_exit(false)), "ok");
    ASSERT_EQ(answer_of(run(rig, Command::ProtectOff, kConfirm)), R"({"ok":true})");
    EXPECT_EQ(proxy_for_claude(rig), "direct");
    EXPECT_EQ(rig.engine_word(), "stopped");
    EXPECT_NE(rig.log_text().find(" protect.off: managed settings without the engine's proxy"), std::string::npos)
        << rig.log_text();

    ASSERT_TRUE(run(rig, Command::ProtectOn).ok());
    EXPECT_EQ(proxy_for_claude(rig), "http://127.0.0.1:" + std::to_string(rig.port));
    EXPECT_TRUE(rig.core->fence.enabled);
}

TEST(WhileOff, AClaudeOpenedBeforeIsToldToReopenOnce) {
    ExitRig rig(Stored::Proxy);
    testing::write_ps_fixture(rig.root / ".vastel-fixture", {{101, 501, 7777, 60, kDesktop, "", kDesktop}});
    ASSERT_EQ(answer_of(run(rig, Command::ProtectOff, kConfirm)), R"({"ok":true})");
    State st = rig.core->build_state(Language::En);
    EXPECT_EQ(st.light, Light::Off);
    EXPECT_EQ(st.detail,
              "Claude connects directly; one opened before isolation went off must be reopened");

    // Reopened after the switch: what the light says is all there is.
    rig.clock->set(testing::kT0 + 100);
    testing::write_ps_fixture(rig.root / ".vastel-fixture", {{102, 501, 20, 10, kDesktop, "", kDesktop}});
    st = rig.core->build_state(Language::En);
    EXPECT_EQ(st.light, Light::Off);
    EXPECT_EQ(st.detail, "Claude is not isolated and connects directly");
}

TEST(EditorWrapper, AnEditorStartingClaudeItsOwnWayIsObserved) {
    ExitRig rig(Stored::Nothing);
    spit(rig.fs(kCodeSettings), "{\n  \"claudeCode.claudeProcessWrapper\": \"/opt/other/wrapper\"\n}\n");
    const HealthInput in = rig.core->health_input(false, Language::En);
    EXPECT_EQ(in.fence.wrapper_conflicts, std::vector<std::string>{kCodeSettings});

    // This install's own wrapper is no conflict.
    spit(rig.fs(kCodeSettings), "{\n  \"claudeCode.claudeProcessWrapper\": \"" +
                                    rig.core->layout.dormit().string() + "\"\n}\n");
    EXPECT_TRUE(rig.core->health_input(false, Language::En).fence.wrapper_conflicts.empty());
}

}  // namespace
}  // namespace vorlo
