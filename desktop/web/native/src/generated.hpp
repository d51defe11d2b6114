#pragma once
// What the build generates from the interface build and the icon drawing.
#include <cstddef>
#include <string_view>

#include "app/assets.hpp"

namespace vorlo::app::generated {

extern const AssetEntry kAssets[];
extern const std::size_t kAssetCount;
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;
extern const std::string_view kPolicy;
extern const std::string_view kPackageName;
extern const std::string_view kPackageVersion;

extern const unsigned char kWindowIconRgba[];
extern const std::size_t kWindowIconSize;  // pixels per side

}  // namespace vorlo::app::generated
