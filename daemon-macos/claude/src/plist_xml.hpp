#pragma once
// The XML form of a property list, written by us so that the bytes a hash
// record covers depend only on the value.
#include <string>

#include "base/plist.hpp"
#include "base/result.hpp"

namespace vorlo::plist_xml {

// "2026-01-01T08:00:00Z": the UTC second of a date, as XML property lists
// carry it (the microseconds are not kept).
std::string date_text(const plist::Date& date);

// The declaration, the property-list DOCTYPE, <plist version="1.0">, the
// value with one tab per level of nesting, and "</plist>" without a final line
// feed. A string or key that is not UTF-8 or holds a character XML cannot
// carry is refused with the reason as text.
Result<std::string> write(const plist::Value& value);

}  // namespace vorlo::plist_xml
