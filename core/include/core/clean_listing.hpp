#pragma once
// The planner over folder listings it shares with a caller that lists some
// of the same folders (the check-up scan), so that each folder is read once.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/clean_plan.hpp"
#include "os/dir_walk.hpp"
#include "os/error.hpp"

namespace vorlo {

// A folder's names as os::folder_names gives them (links at the folder
// followed), each folder read at its first look and kept from then on. Only
// a reader that changes nothing meanwhile shares one.
class FolderNames {
public:
    const Result<std::vector<std::string>, Fail>& of(const std::filesystem::path& dir);
    // The type the listing gave each of those names, in the same order (a
    // link is a link); empty when the folder could not be listed.
    const std::vector<os::EntryType>& types_of(const std::filesystem::path& dir);

private:
    struct Listing {
        Result<std::vector<std::string>, Fail> names;
        std::vector<os::EntryType> types;
    };
    const Listing& listing(const std::filesystem::path& dir);

    std::map<std::string, Listing> listed_;
};

namespace clean {

// plan(), the folders a rule's wildcard names looked up in `listed`.
CleanPlan plan(const Roots& roots, const ScanSpec& spec, FolderNames& listed);

}  // namespace clean
}  // namespace vorlo
