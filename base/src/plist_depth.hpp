#pragma once
#include <cstdint>
#include <string_view>

#include "base/plist.hpp"

namespace vorlo::plist {

// Values a binary property list may stand for once every shared object is
// copied at each of its references.
inline constexpr std::uint64_t kMaxBinaryValues = 1000000;

// Whether the XML's element nesting goes beyond what the values may nest.
bool xml_too_deep(std::string_view xml);

enum class BinaryDepth { Fine, TooDeep, TooLarge, Cycle };
// The nesting of a binary property list's containers, read from its object
// table; what cannot be read is left to libplist to refuse.
BinaryDepth binary_depth(std::string_view bytes);

}  // namespace vorlo::plist
