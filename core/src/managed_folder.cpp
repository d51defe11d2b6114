/*
 * Keeps the names that end in .json and don't start with a dot, sorted by byte, so "B.json" comes
 * before "a.json".
 */
#include "core/managed_folder.hpp"

#include <algorithm>

namespace vorlo::managed {

bool is_fragment_name(std::string_view name) { return !name.starts_with('.') && name.ends_with(".json"); }

std::vector<std::string> fragment_names(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& n) { return !is_fragment_name(n); });
    std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
    return names;
}

}  // namespace vorlo::managed
