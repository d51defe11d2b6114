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
    const std::pair<const char*, Rgb> table[] = {
        {"protected", {48, 209, 88}},  {"needs_look", {255, 214, 0}}, {"blocked", {255, 66, 69}},
        {"allowed_temp", {255, 146, 48}}, {"off", {152, 152, 157}},     {"unknown", {152, 152, 157}},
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

// Which pixels are drawn: the shape, whatever the colour.
std::vector<bool> opaque_mask(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    std::vector<bool> mask;
    if (pixbuf && gdk_pixbuf_get_n_channels(pixbuf) == 4) {
        const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
            for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) mask.push_back(pixels[y * stride + x * 4 + 3] != 0);
    }
    g_object_unref(loader);
    return mask;
}

// The template images are all black: only their shapes tell the states apart
// in the menu bar, so no two may share one (nor may two colour images).
TEST(TrayImages, EveryStateHasAShapeOfItsOwn) {
    const char* lights[] = {"protected", "needs_look", "blocked", "allowed_temp", "off"};
    for (bool color : {false, true}) {
        for (std::size_t i = 0; i < std::size(lights); ++i) {
            for (std::size_t j = i + 1; j < std::size(lights); ++j) {
                SCOPED_TRACE(std::string(lights[i]) + " vs " + lights[j] + (color ? " colour" : " mono"));
                auto a = opaque_mask(icon_for(lights[i], color));
                auto b = opaque_mask(icon_for(lights[j], color));
                ASSERT_EQ(a.size(), 44u * 44u);
                ASSERT_EQ(b.size(), a.size());
                int differ = 0;
                for (std::size_t k = 0; k < a.size(); ++k) differ += a[k] != b[k];
                EXPECT_GE(differ, 20);  // a badge of its own, not a stray pixel
            }
        }
    }
}

TEST(TrayImages, NamesFollowTheImage) {
    EXPECT_EQ(icon_name("blocked", true), "vastel-blocked-color");
    EXPECT_EQ(icon_name("purple", false), "vastel-off-mono");
    EXPECT_EQ(all_icons().size(), 10u);
}

}  // namespace
}  // namespace vorlo::tray
