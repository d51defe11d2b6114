#pragma once
// The planner over folder listings it shares with a caller that lists some
// of the same folders (the check-up scan), so that each folder is read once.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/clean_plan.hpp"
#include "os/error.hpp"

namespace vorlo {

// A folder's names as os::folder_names gives them (links at the folder
// followed), each folder read at its first look and kept from then on. Only
// a reader that changes nothing meanwhile shares one.
class FolderNames {
public:
    const Result<std::vector<std::string>, Fail>& of(const std::filesystem::path& dir);

private:
    std::map<std::string, Result<std::vector<std::string>, Fail>> listed_;
};

namespace clean {

// plan(), the folders a rule's wildcard names looked up in `listed`.
CleanPlan plan(const Roots& roots, const ScanSpec& spec, FolderNames& listed);

}  // namespace clean
}  // namespace vorlo
