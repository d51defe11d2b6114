#pragma once
// The embedded tray padlocks (44 x 44 RGBA PNG): one colour and one black
// template image per state the image shows (tray::icon_state).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlo::tray {

// Every state with images of its own, "off" last.
inline constexpr std::array<std::string_view, 7> kIconStates = {
    "protected", "needs_look", "working", "blocked", "silent", "allowed_temp", "off",
};

// The image for the state ("off" for any state without its own) in colour or
// black.
std::span<const std::uint8_t> icon_for(std::string_view state, bool color);

// The same image's file stem, "vastel-" state "-color" or "-mono", for
// platforms that show icons by name.
std::string icon_name(std::string_view state, bool color);

struct NamedImage {
    std::string name;
    std::span<const std::uint8_t> png;
};
// All of them, by name.
std::vector<NamedImage> all_icons();

}  // namespace vorlo::tray
