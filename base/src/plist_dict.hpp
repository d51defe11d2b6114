#pragma once
// Filling a dictionary the way every property-list reader does: a key named
// twice keeps its first place and takes its last value.
#include <string>
#include <unordered_map>

#include "base/plist.hpp"

namespace vorlo::plist {

using EntryIndex = std::unordered_map<std::string, size_t>;

inline void set_entry(Dict& entries, EntryIndex& index, std::string key, Value value) {
    auto [it, fresh] = index.emplace(key, entries.size());
    if (fresh)
        entries.emplace_back(std::move(key), std::move(value));
    else
        entries[it->second].second = std::move(value);
}

}  // namespace vorlo::plist
