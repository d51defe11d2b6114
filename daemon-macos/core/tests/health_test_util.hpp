#pragma once
// The check-up's fixture machine: alice's credentials, the device names of
// two key files, and executables planted with a mode and a group.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core_test_util.hpp"

namespace vorlo::testing {

// The install group of `core_receipt()`.
inline constexpr std::uint32_t kGid = 7777;
inline const std::string kCredentials = "/Users/alice/.claude/.credentials.json";
inline const std::string D1 = "US1-VL-20261030-01";
inline const std::string D2 = "ZIDOV1-Mac-VL-20250101-07";

// An executable at a real path with its mode and, when given, the group its
// fixture side file records.
inline void exe(const CoreRig& rig, const std::string& path, unsigned mode, std::optional<std::uint32_t> group = {},
                const std::string& bytes = kSigned) {
    const std::filesystem::path disk = rig.fs(path);
    spit(disk, bytes);
    ::chmod(disk.c_str(), mode);
    if (group) spit(disk.string() + ".vastel-fixture-gid", std::to_string(*group));
}

}  // namespace vorlo::testing
