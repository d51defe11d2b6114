#include "shell/tray_images.hpp"

#include <array>

namespace vorlo::tray {

namespace embedded {
extern const std::span<const std::uint8_t> protected_color, protected_mono, needs_look_color, needs_look_mono,
    blocked_color, blocked_mono, allowed_temp_color, allowed_temp_mono, off_color, off_mono;
}  // namespace embedded

namespace {

struct Images {
    std::string_view light;
    const std::span<const std::uint8_t>* color;
    const std::span<const std::uint8_t>* mono;
};

const std::array<Images, 5> kImages = {{
    {"protected", &embedded::protected_color, &embedded::protected_mono},
    {"needs_look", &embedded::needs_look_color, &embedded::needs_look_mono},
    {"blocked", &embedded::blocked_color, &embedded::blocked_mono},
    {"allowed_temp", &embedded::allowed_temp_color, &embedded::allowed_temp_mono},
    {"off", &embedded::off_color, &embedded::off_mono},
}};

const Images& images_of(std::string_view light) {
    for (const auto& entry : kImages)
        if (entry.light == light) return entry;
    return kImages.back();
}

std::string name_of(std::string_view light, bool color) {
    return "vastel-" + std::string(light) + (color ? "-color" : "-mono");
}

}  // namespace

std::span<const std::uint8_t> icon_for(std::string_view light, bool color) {
    const auto& images = images_of(light);
    return color ? *images.color : *images.mono;
}

std::string icon_name(std::string_view light, bool color) { return name_of(images_of(light).light, color); }

std::vector<NamedImage> all_icons() {
    std::vector<NamedImage> out;
    for (const auto& entry : kImages) {
        out.push_back({name_of(entry.light, true), *entry.color});
        out.push_back({name_of(entry.light, false), *entry.mono});
    }
    return out;
}

}  // namespace vorlo::tray
