#pragma once
// The engine program the daemon runs, and its version.
#include <filesystem>

#include "engine/render.hpp"

namespace vorlo {

class Sys;

namespace daemon {

// The environment variable naming a stand-in engine (fixture mode only).
inline constexpr const char* kSingBoxEnv = "VASTEL_SING_BOX";
// Where a fixture run looks last.
inline constexpr const char* kHomebrewSingBox = "/opt/homebrew/bin/sing-box";

// The installed copy; in fixture mode, when the root holds none, the
// program VASTEL_SING_BOX names (an empty value counts) or the Homebrew one.
std::filesystem::path resolve_sing_box(const Sys& sys);

// What "{program} version" reports, run with only PATH=/usr/bin:/bin; 1.13
// when it cannot be run, may not be run (Sys::program_trusted), or prints
// nothing that reads as a version.
SingBoxVersion sing_box_version(const Sys& sys, const std::filesystem::path& program);

}  // namespace daemon
}  // namespace vorlo
