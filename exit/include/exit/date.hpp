#pragma once
// Calendar dates for key-file validity and the time stamps of logs and records.
#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vorlo {

// A date of the proleptic Gregorian calendar; compares by year, month, day.
struct CivilDate {
    std::int32_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;

    // Year 1 to 9999, month 1 to 12, day within the month.
    static std::optional<CivilDate> make(std::int32_t year, unsigned month, unsigned day);
    // Exactly YYYY-MM-DD, and a date `make` accepts.
    static std::optional<CivilDate> parse_iso(std::string_view text);
    // The date of a day count since 1970-01-01; no range check (a year beyond
    // 32 bits wraps).
    static CivilDate from_unix_days(std::int64_t days);

    // Year with at least 4 digits, then 2-digit month and day: 2026-03-07.
    std::string to_string() const;

    auto operator<=>(const CivilDate&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CivilDate& d);

namespace date {

bool is_leap_year(std::int32_t year);
unsigned days_in_month(std::int32_t year, unsigned month);  // 0 for a month outside 1 to 12

// Local time of the system's time zone with its UTC offset, such as
// 2026-03-07T09:05:00+08:00; the UTC form when the local conversion fails.
std::string rfc3339_local(std::int64_t unix_seconds);
// The same layout in UTC with the fixed offset "+00:00".
std::string rfc3339_utc(std::int64_t unix_seconds);

}  // namespace date
}  // namespace vorlo
