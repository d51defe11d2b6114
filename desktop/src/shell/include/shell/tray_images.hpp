#pragma once
// The ten embedded tray padlocks (44 x 44 RGBA PNG): one colour and one black
// template image per light.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::tray {

// The image for the light ("off" for any light without its own) in colour or
// black.
std::span<const std::uint8_t> icon_for(std::string_view light, bool color);

// The same image's file stem, "vastel-" light "-color" or "-mono", for
// platforms that show icons by name.
std::string icon_name(std::string_view light, bool color);

struct NamedImage {
    std::string name;
    std::span<const std::uint8_t> png;
};
// All ten, by name.
std::vector<NamedImage> all_icons();

}  // namespace vorlo::tray
