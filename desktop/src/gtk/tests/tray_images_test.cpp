#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "shell/tray_images.hpp"

namespace vorlo::tray {
namespace {

struct Rgb {
    int r, g, b;
};

TEST(TrayImages, EachIsA44PixelPadlockInItsColour) {
    // The silent service claims no light's colour: the grey of "off".
    const std::pair<const char*, Rgb> table[] = {
        {"protected", {48, 209, 88}},     {"needs_look", {255, 214, 0}}, {"working", {255, 214, 0}},
        {"blocked", {255, 66, 69}},       {"silent", {152, 152, 157}},   {"allowed_temp", {255, 146, 48}},
        {"off", {152, 152, 157}},         {"unknown", {152, 152, 157}},
    };
    for (const auto& [light, colour] : table) {
        for (bool color : {true, false}) {
            SCOPED_TRACE(std::string(light) + (color ? " colour" : " mono"));
            auto png = icon_for(light, color);
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
            ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
            ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
            GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            ASSERT_NE(pixbuf, nullptr);
            EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 44);
            EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 44);
            EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
            ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
            ASSERT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);

            Rgb want = color ? colour : Rgb{0, 0, 0};
            const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
            int stride = gdk_pixbuf_get_rowstride(pixbuf);
            int opaque = 0, wrong = 0;
            for (int y = 0; y < 44; ++y)
                for (int x = 0; x < 44; ++x) {
                    const guchar* p = pixels + y * stride + x * 4;
                    if (p[3] == 0) continue;
                    ++opaque;
                    if (p[0] != want.r || p[1] != want.g || p[2] != want.b) ++wrong;
                }
            EXPECT_GT(opaque, 200);
            EXPECT_EQ(wrong, 0);
            g_object_unref(loader);
        }
    }
}

// Which pixels a panel draws of the image scaled to size x size: the shape,
// whatever the colour (a template image is drawn in one colour).
std::vector<bool> panel_mask(std::span<const std::uint8_t> png, int size) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    std::vector<bool> mask;
    GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader);
    GdkPixbuf* pixbuf = full ? gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR) : nullptr;
    if (pixbuf && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
        const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) mask.push_back(pixels[y * stride + x * 4 + 3] >= 128);
    }
    if (pixbuf) g_object_unref(pixbuf);
    g_object_unref(loader);
    return mask;
}

// In a menu bar only the shapes tell the states apart, at 16 to 22 pixels:
// every two states' images, scaled as a panel scales them, differ in at
// least a fifth of the pixels either draws (a badge that reads as another
// shape, not a few pixels of it), in both sets.
TEST(TrayImages, EveryStateHasAShapeOfItsOwnAtPanelSize) {
    constexpr double kShare = 1.0 / 5;
    for (const int size : {16, 22}) {
        for (const bool color : {false, true}) {
            for (std::size_t i = 0; i < kIconStates.size(); ++i) {
                for (std::size_t j = i + 1; j < kIconStates.size(); ++j) {
                    SCOPED_TRACE(std::string(kIconStates[i]) + " vs " + std::string(kIconStates[j]) + " at " +
                                 std::to_string(size) + (color ? " colour" : " mono"));
                    auto a = panel_mask(icon_for(kIconStates[i], color), size);
                    auto b = panel_mask(icon_for(kIconStates[j], color), size);
                    ASSERT_EQ(a.size(), static_cast<std::size_t>(size * size));
                    ASSERT_EQ(b.size(), a.size());
                    int differ = 0, drawn = 0;
                    for (std::size_t k = 0; k < a.size(); ++k) {
                        differ += a[k] != b[k];
                        drawn += a[k] || b[k];
                    }
                    EXPECT_GE(differ, kShare * drawn) << differ << " of " << drawn;
                }
            }
        }
    }
}

TEST(TrayImages, NamesFollowTheImage) {
    EXPECT_EQ(icon_name("blocked", true), "vastel-blocked-color");
    EXPECT_EQ(icon_name("silent", false), "vastel-silent-mono");
    EXPECT_EQ(icon_name("purple", false), "vastel-off-mono");
    EXPECT_EQ(all_icons().size(), 2 * kIconStates.size());
}

}  // namespace
}  // namespace vorlo::tray
