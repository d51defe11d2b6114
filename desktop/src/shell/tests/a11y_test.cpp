#include <gtest/gtest.h>

#include "shell/a11y.hpp"
#include "shell/window_events.hpp"
#include "recording_app.hpp"

namespace vorlo::a11y {
namespace {

using testing::RecordingApp;

TEST(Accent, ComponentsToBytes) {
    struct Case {
        double r, g, b;
        const char* accent;
        const char* fill;
    };
    const Case cases[] = {
        {0, 122.0 / 255, 1, "#007AFF", "#0062CC"},
        {127.0 / 255, 1, 0, "#7FFF00", "#66CC00"},   // 101.6 rounds to 102
        {-0.5, 1.7, 0.5, "#00FF80", "#00CC66"},      // clamped; 127.5 rounds up, 128 x 0.8 = 102.4
        {std::nan(""), 0, 0, "#000000", "#000000"},
    };
    for (const auto& c : cases) {
        auto pair = accent_from_components(c.r, c.g, c.b);
        EXPECT_EQ(pair.accent, c.accent) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(pair.accent_fill, c.fill) << c.r << " " << c.g << " " << c.b;
    }
}

TEST(Accent, Script) {
    EXPECT_EQ(accent_script({"#007AFF", "#0062CC"}),
              ";document.documentElement.style.setProperty('--sys-accent','#007AFF');"
              "document.documentElement.style.setProperty('--sys-accent-fill','#0062CC');");
}

TEST(FocusRefresh, EmitsOnlyChangedFlagsAndSetsTheAccentEachTime) {
    auto app = std::make_shared<RecordingApp>();
    app->open_window();
    app->give_accent(AccentPair{"#007AFF", "#0062CC"});

    EXPECT_FALSE(app::on_window_event(*app, "main", app::WindowEvent::FocusGained));
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(app->scripts(), std::vector<std::string>{accent_script({"#007AFF", "#0062CC"})});

    app->give_flags({false, true});
    app::on_window_event(*app, "main", app::WindowEvent::FocusGained);
    app::on_window_event(*app, "main", app::WindowEvent::FocusGained);
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].event, "shell:a11y");
    EXPECT_EQ(app->events()[0].payload, (nlohmann::json{{"reduce_transparency", false}, {"reduce_motion", true}}));
    EXPECT_EQ(app->shell_state().a11y(), (ReduceFlags{false, true}));
    EXPECT_EQ(app->scripts().size(), 3u);

    // Losing the focus and other windows change nothing.
    app->give_flags({true, true});
    app::on_window_event(*app, "main", app::WindowEvent::FocusLost);
    app::on_window_event(*app, "other", app::WindowEvent::FocusGained);
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->scripts().size(), 3u);
}

TEST(FocusRefresh, WithoutAnAccentOrWindowNoScriptRuns) {
    auto app = std::make_shared<RecordingApp>();
    app->give_accent(AccentPair{"#007AFF", "#0062CC"});
    app->give_flags({true, false});
    focus_refresh(*app);  // no window yet: the flags are still stored and sent
    EXPECT_TRUE(app->scripts().empty());
    EXPECT_EQ(app->events().size(), 1u);

    app->open_window();
    app->clear_accent();
    focus_refresh(*app);
    EXPECT_TRUE(app->scripts().empty());
}

}  // namespace
}  // namespace vorlo::a11y
