#pragma once
// The install id and what derives from it alone; the daemon and the app both
// need these, so they are pure and live here. Every other path of an install
// is in the daemon's Layout.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorlo::layout {

// 1 to 32 of a-z, 0-9 and "-", not starting with "-".
bool id_valid(std::string_view id);
// "vastel_" and the first 8 hex digits of the id's SHA-256.
std::string group_name(std::string_view id);
// 47000 + (first 4 hex digits of the id's SHA-256) mod 900.
std::uint16_t default_port(std::string_view id);

// The daemon's launchd job, the same for every install id.
inline constexpr const char* kJobLabel = "app.brenmoor.daemon";
// "/Library/LaunchDaemons/app.brenmoor.daemon.plist".
std::filesystem::path job_path();

}  // namespace vorlo::layout
