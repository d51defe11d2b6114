#include "app/context.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorlo::app {
namespace {

TEST(Context, ConfigurationValues) {
    const Context c = build_context();
    EXPECT_EQ(c.config.product_name, "Vorlo");
    EXPECT_EQ(c.config.version, "0.1.7");
    EXPECT_EQ(c.config.identifier, "app.brenmoor.desktop");
    EXPECT_EQ(c.config.minimum_macos, "10.13");
    EXPECT_EQ(c.config.start_page, "index.html");
    EXPECT_EQ(c.config.policy, c.assets.policy());
    EXPECT_EQ(c.package_version, "0.1.7");
    EXPECT_EQ(c.package_name, "vorlo-web");
    EXPECT_EQ(std::vector<std::string_view>(c.config.bundle_icons.begin(), c.config.bundle_icons.end()),
              (std::vector<std::string_view>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_TRUE(c.assets.lookup("/" + std::string(c.config.start_page)));
}

TEST(Context, DefaultWindowIconIs32By32Rgba) {
    const Icon icon = build_context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
    // Transparent corners, an opaque middle.
    EXPECT_EQ(icon.rgba[3], 0);
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Permissions, OnlyWindowMainAndOnlyItsFacilities) {
    const PermissionSet p = build_context().permissions;
    EXPECT_EQ(p.window, "main");
    struct Case {
        std::string_view window;
        std::string_view facility;
        bool allowed;
    };
    const Case cases[] = {
        {"main", "event.listen", true},
        {"main", "event.unlisten", true},
        {"main", "clipboard.read_text", true},
        {"main", "clipboard.write_text", true},
        {"main", "dialog.open", true},
        {"main", "window.start_dragging", true},
        {"main", "app.version", true},
        {"other", "event.listen", false},
        {"other", "clipboard.read_text", false},
        {"other", "dialog.open", false},
        {"Main", "event.listen", false},
        {"", "event.listen", false},
        {"main", "dialog.save", false},
        {"main", "dialog.message", false},
        {"main", "dialog.ask", false},
        {"main", "dialog.confirm", false},
        {"main", "window.create", false},
        {"main", "window.close", false},
        {"main", "window.set_size", false},
        {"main", "window.show", false},
        {"main", "opener.open_url", false},
        {"main", "notification.show", false},
        {"main", "autostart.enable", false},
        {"main", "single_instance", false},
        {"main", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(p.allows(c.window, c.facility), c.allowed) << c.window << " " << c.facility;
}

}  // namespace
}  // namespace vorlo::app
