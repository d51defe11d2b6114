#include "shell/tray_images.hpp"

#include <array>

namespace vorlo::tray {

namespace embedded {
extern const std::span<const std::uint8_t> protected_color, protected_mono, needs_look_color, needs_look_mono,
    working_color, working_mono, blocked_color, blocked_mono, silent_color, silent_mono, allowed_temp_color,
    allowed_temp_mono, off_color, off_mono;
}  // namespace embedded

namespace {

struct Images {
    std::string_view state;
    const std::span<const std::uint8_t>* color;
    const std::span<const std::uint8_t>* mono;
};

// "off" last: the image of any state without its own.
constexpr std::array<Images, kIconStates.size()> kImages = {{
    {"protected", &embedded::protected_color, &embedded::protected_mono},
    {"needs_look", &embedded::needs_look_color, &embedded::needs_look_mono},
    {"working", &embedded::working_color, &embedded::working_mono},
    {"blocked", &embedded::blocked_color, &embedded::blocked_mono},
    {"silent", &embedded::silent_color, &embedded::silent_mono},
    {"allowed_temp", &embedded::allowed_temp_color, &embedded::allowed_temp_mono},
    {"off", &embedded::off_color, &embedded::off_mono},
}};

constexpr bool same_states() {
    for (std::size_t i = 0; i < kImages.size(); ++i)
        if (kImages[i].state != kIconStates[i]) return false;
    return kImages.back().state == "off";
}
static_assert(same_states(), "one pair of images per state, in the states' order, \"off\" last");

const Images& images_of(std::string_view state) {
    for (const auto& entry : kImages)
        if (entry.state == state) return entry;
    return kImages.back();
}

std::string name_of(std::string_view state, bool color) {
    return "vastel-" + std::string(state) + (color ? "-color" : "-mono");
}

}  // namespace

std::span<const std::uint8_t> icon_for(std::string_view state, bool color) {
    const auto& images = images_of(state);
    return color ? *images.color : *images.mono;
}

std::string icon_name(std::string_view state, bool color) { return name_of(images_of(state).state, color); }

std::vector<NamedImage> all_icons() {
    std::vector<NamedImage> out;
    for (const auto& entry : kImages) {
        out.push_back({name_of(entry.state, true), *entry.color});
        out.push_back({name_of(entry.state, false), *entry.mono});
    }
    return out;
}

}  // namespace vorlo::tray
