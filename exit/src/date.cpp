/*
 * Converts between day counts, calendar dates and RFC 3339 text with integer arithmetic, leaving
 * only local time to the C library. Text dates pass through CivilDate::make, which checks them
 * against the calendar, while from_unix_days computes a date without that check. Timestamps are
 * split into days and seconds with rounding towards minus infinity, so moments before 1970 land on
 * the right day.
 */
#include "exit/date.hpp"

#include <cstdio>
#include <ctime>

namespace vorlo {

namespace {

// C++ division rounds towards zero, so one is taken off when the signs differ and a remainder is
// left: -1 / 86400 is 0, but the result here is -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Taken from the remainder, not from floor_div(a, b) * b, which overflows
// near the ends of the 64-bit range.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
}

std::string layout(long long year, int month, int day, int hour, int minute, int second, long offset) {
    // The sign is taken off first because the hour part alone would lose it for offsets under an
    // hour: -1800 seconds becomes "-00:30". UTC is written "+00:00", not "Z".
    char sign = offset < 0 ? '-' : '+';
    long off = offset < 0 ? -offset : offset;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", year, month, day, hour, minute,
                  second, sign, off / 3600, (off % 3600) / 60);
    return buf;
}

}  // namespace

std::optional<CivilDate> CivilDate::make(std::int32_t year, unsigned month, unsigned day) {
    if (year < 1 || year > 9999) return std::nullopt;
    // A month outside 1 to 12 is refused here too: days_in_month gives 0 for it, and no day from 1
    // up fits.
    if (day < 1 || day > date::days_in_month(year, month)) return std::nullopt;
    return CivilDate{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
}

std::optional<CivilDate> CivilDate::parse_iso(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto number = [&](size_t from, size_t len) -> int {
        int v = 0;
        for (size_t i = from; i < from + len; ++i) {
            // Signs and blanks are refused as well, so -1 can only mean a bad character.
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    int y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (y < 0 || m < 0 || d < 0) return std::nullopt;
    return make(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

CivilDate CivilDate::from_unix_days(std::int64_t days) {
    // Days-to-civil over 400-year eras of 146,097 days, with day 0 moved to
    // 0000-03-01. The era is split off first so no step can overflow.
    std::int64_t z = floor_mod(days, 146097) + 719468;
    std::int64_t era = floor_div(days, 146097) + floor_div(z, 146097);
    std::int64_t doe = floor_mod(z, 146097);                                  // [0, 146096]
    // The divisions take out the leap days before dividing by 365. For day 0, `doe` is 135080 in
    // era 4, which gives year 369 of the era, day 306 and `mp` 10: 1970-01-01.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
    // Counting from March puts the leap day at the end of the year, and five months from March
    // make 153 days.
    std::int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11], March first
    auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close a year that began in March, so they belong to the next calendar
    // year.
    std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return CivilDate{static_cast<std::int32_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

std::string CivilDate::to_string() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(year), static_cast<unsigned>(month),
                  static_cast<unsigned>(day));
    return buf;
}

std::ostream& operator<<(std::ostream& os, const CivilDate& d) { return os << d.to_string(); }

namespace date {

bool is_leap_year(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int32_t year, unsigned month) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

std::string rfc3339_utc(std::int64_t unix_seconds) {
    // For -1 this gives day -1 and second 86399, that is 1969-12-31T23:59:59+00:00.
    std::int64_t days = floor_div(unix_seconds, 86400);
    auto secs = static_cast<int>(floor_mod(unix_seconds, 86400));
    CivilDate d = CivilDate::from_unix_days(days);
    return layout(d.year, d.month, d.day, secs / 3600, secs % 3600 / 60, secs % 60, 0);
}

std::string rfc3339_local(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // Falls back to UTC when the value does not fit time_t or the library cannot convert it, so
    // the caller still gets a timestamp.
    if (static_cast<std::int64_t>(t) != unix_seconds || localtime_r(&t, &tm) == nullptr)
        return rfc3339_utc(unix_seconds);
    return layout(static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, tm.tm_gmtoff);
}

}  // namespace date
}  // namespace vorlo
