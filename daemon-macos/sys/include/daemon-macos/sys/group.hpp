#pragma once
// The install group in the directory service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "daemon-macos/sys/sys.hpp"

namespace vorlo::group {

// The gid of a group name; nothing when there is none or it cannot be read.
std::optional<std::uint32_t> gid_of(const Sys& sys, std::string_view name);
// The gid in a dscl answer "PrimaryGroupID: 701" (the second piece between white space).
std::optional<std::uint32_t> parse_primary_group_id(std::string_view answer);
// Makes sure the install group of the id exists; its gid (a plan gives a
// placeholder and creates nothing).
Result<std::uint32_t, Fail> ensure_group(Sys& sys, std::string_view id);
// Deletes a group when it exists; never fails.
void delete_group(Sys& sys, std::string_view name);

}  // namespace vorlo::group
