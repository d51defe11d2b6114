// "surface.details" and the surface facts it shares with the snapshot.
#include <gtest/gtest.h>

#include "core_test_util.hpp"
#include "daemon-macos/fence/fence.hpp"

namespace vorlo {
namespace {

namespace fs = std::filesystem;
using testing::CoreRig;
using testing::spit;

using testing::kDesktopExe;
using testing::outcome;

// Installed with the rules loaded, the desktop app present and its policy
// pinned by the install.
void pinned_install(CoreRig& rig) {
    const Receipt r = testing::core_receipt();
    rig.core->set_receipt(r);
    ASSERT_TRUE(fence::apply_fence(rig.core->sys, rig.core->layout, r, FenceState{}));
    spit(rig.fs(kDesktopExe), "FIXTURE_ANTHROPIC_SIGNED");
    spit(rig.fs(Layout::desktop_policy()), "<plist/>");
}

TEST(SurfaceDetails, IdMustNameASurface) {
    CoreRig rig;
    const nlohmann::json bad[] = {nlohmann::json::object(), {{"id", "web"}}, {{"id", 2}}, {{"id", "Desktop"}}};
    for (const auto& args : bad)
        EXPECT_EQ(outcome(rig.core->handle(Command::SurfaceDetails, args, {})), "NOT_IMPLEMENTED SURFACE_ID_INVALID")
            << args;
    for (const char* id : {"terminal", "remote", "desktop"}) {
        auto r = rig.core->handle(Command::SurfaceDetails, {{"id", id}}, {});
        ASSERT_TRUE(r) << outcome(r);
        EXPECT_EQ((*r)["id"], id);
        EXPECT_EQ((*r)["dimensions"].size(), 5u);
    }
}

TEST(SurfaceDetails, PolicyCountsFromTheReceiptAlone) {
    CoreRig rig;
    pinned_install(rig);
    auto desktop_fence = [](const nlohmann::json& details) { return details["dimensions"][0]["points"].get<int>(); };

    auto before = rig.core->cmd_surface_details({{"id", "desktop"}});
    ASSERT_TRUE(before);
    const State st_before = rig.core->build_state(Language::ZhCn);

    fs::remove(rig.fs(Layout::desktop_policy()));
    auto after = rig.core->cmd_surface_details({{"id", "desktop"}});
    ASSERT_TRUE(after);
    const State st_after = rig.core->build_state(Language::ZhCn);

    EXPECT_EQ(desktop_fence(*after), desktop_fence(*before));
    EXPECT_EQ((*after)["score"], st_before.surfaces[2].score);
    // The snapshot rates the policy as no longer in effect.
    EXPECT_LT(st_after.surfaces[2].score, st_before.surfaces[2].score);
}

TEST(SurfaceDetails, LabelsFollowTheRequestNotTheCore) {
    CoreRig rig;
    auto en = rig.core->cmd_surface_details({{"id", "desktop"}, {"lang", "en"}});
    auto zh = rig.core->cmd_surface_details({{"id", "desktop"}});
    ASSERT_TRUE(en && zh);
    EXPECT_EQ((*en)["label"], "Desktop app");
    EXPECT_EQ((*en)["dimensions"][0]["label"], "Traffic isolation");
    EXPECT_EQ((*zh)["label"], "桌面 App");
}

TEST(SurfaceFacts, DesktopPolicy) {
    struct Case {
        const char* what;
        bool bundle, installed, pinned, file, file_checked;
        std::optional<bool> want;
    };
    const Case cases[] = {
        {"no Claude.app", false, true, true, true, false, std::nullopt},
        {"no receipt", true, false, true, true, false, std::nullopt},
        {"pinned, file gone, not looked at", true, true, true, false, false, true},
        {"pinned, file gone, looked at", true, true, true, false, true, false},
        {"pinned with its file", true, true, true, true, true, true},
        {"not pinned", true, true, false, true, false, false},
    };
    for (const auto& c : cases) {
        CoreRig rig;
        if (c.bundle) spit(rig.fs(kDesktopExe), "x");
        if (c.installed) {
            Receipt r = testing::core_receipt();
            if (!c.pinned) r.desktop_policy = "POLICY_SKIPPED";
            rig.core->set_receipt(r);
        }
        if (c.file) spit(rig.fs(Layout::desktop_policy()), "<plist/>");
        EXPECT_EQ(rig.core->surface_facts(true, {}, c.file_checked).desktop_policy_in_effect, c.want) << c.what;
    }
}

TEST(SurfaceFacts, UnfencedRowsSplitIntoDesktopAndTerminal) {
    CoreRig rig;
    ProcInfo desktop{101, 501, 20, 5, kDesktopExe, ""};
    ProcInfo terminal{102, 501, 20, 5, "/Users/alice/.local/bin/claude", ""};
    auto facts = rig.core->surface_facts(false, {desktop}, true);
    EXPECT_TRUE(facts.unfenced_desktop);
    EXPECT_FALSE(facts.unfenced_terminal);
    facts = rig.core->surface_facts(false, {terminal}, true);
    EXPECT_FALSE(facts.unfenced_desktop);
    EXPECT_TRUE(facts.unfenced_terminal);
}

}  // namespace
}  // namespace vorlo
