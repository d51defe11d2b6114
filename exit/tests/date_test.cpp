/*
 * Checks calendar dates and RFC 3339 timestamps against fixed expected values, then checks the day
 * conversion a second way by walking the calendar one day at a time. The cases gather where such
 * arithmetic tends to break: leap years, times before 1970, year limits and the ends of the 64-bit
 * range. The local-time tests set TZ for the process, so their results do not depend on the zone
 * of the machine.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "exit/date.hpp"
#include "testing/scoped_env.hpp"

using namespace vorlo;

TEST(CivilDate, Make) {
    struct Case {
        int y;
        unsigned m, d;
        bool ok;
    };
    // Years run from 1 to 9999, and 1900 has no 29 February while 2000 does. Day 257 cut to eight
    // bits would be 1, a valid day, so the range check has to see the full number.
    const Case cases[] = {
        {2024, 2, 29, true},  {2023, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
        {2026, 4, 31, false}, {2026, 4, 30, true},  {2026, 13, 1, false}, {2026, 0, 1, false},
        {10000, 1, 1, false}, {9999, 12, 31, true}, {0, 1, 1, false},     {1, 1, 1, true},
        {2026, 1, 0, false},  {2026, 1, 31, true},  {2026, 1, 32, false}, {-1, 1, 1, false},
        {2026, 256, 1, false}, {2026, 1, 257, false},
    };
    for (const auto& c : cases) EXPECT_EQ(CivilDate::make(c.y, c.m, c.d).has_value(), c.ok) << c.y << "-" << c.m << "-" << c.d;
}

TEST(CivilDate, ParseIsoAndText) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The form is strict: "20260-1-01" has the right ten characters but a dash in the wrong place,
    // and "+026-01-01" has a sign where a digit belongs.
    const Case cases[] = {
        {"2026-03-07", true},  {"2024-02-29", true},  {"0001-01-01", true},     {"9999-12-31", true},
        {"2026-02-30", false}, {"2026-2-03", false},  {"0000-01-01", false},    {"2026-01-01T00", false},
        {"2026/01/01", false}, {"2026-01-0a", false}, {" 2026-01-01", false},   {"+026-01-01", false},
        {"", false},           {"2026-00-10", false}, {"20260-1-01", false},
    };
    for (const auto& c : cases) {
        auto d = CivilDate::parse_iso(c.text);
        ASSERT_EQ(d.has_value(), c.ok) << c.text;
        if (d) {
            // Printing a parsed date must give back the same text, zeros included.
            EXPECT_EQ(d->to_string(), c.text);
        }
    }
    EXPECT_EQ(CivilDate::make(2026, 3, 7)->to_string(), "2026-03-07");
    // Building the struct directly skips the checks in make, so years outside its range can be
    // printed too. Four digits is the least width, not a limit.
    EXPECT_EQ((CivilDate{12345, 1, 2}).to_string(), "12345-01-02");
    EXPECT_EQ((CivilDate{7, 1, 2}).to_string(), "0007-01-02");
}

TEST(CivilDate, Ordering) {
    // Dereferences the optional unchecked, so the strings passed in must be valid dates.
    auto d = [](const char* s) { return *CivilDate::parse_iso(s); };
    // The earlier date has the larger month and day, so the year must be compared first.
    EXPECT_LT(d("2025-12-31"), d("2026-01-01"));
    EXPECT_LT(d("2026-01-31"), d("2026-02-01"));
    EXPECT_LT(d("2026-02-01"), d("2026-02-02"));
    EXPECT_EQ(d("2026-02-01"), d("2026-02-01"));
    EXPECT_GT(d("2026-02-10"), d("2026-02-09"));
}

TEST(CivilDate, FromUnixDays) {
    struct Case {
        std::int64_t days;
        const char* want;
    };
    // Day 0 is 1970-01-01. Day 59 is 31 + 28 days later, 1 March, as 1970 is no leap year; day 789
    // is 730 + 31 + 28, which is 29 February 1972. The 146097 days are one full Gregorian cycle of
    // 400 years, 400 * 365 + 97.
    const Case cases[] = {
        {0, "1970-01-01"},        {-1, "1969-12-31"},      {20000, "2024-10-04"},   {59, "1970-03-01"},
        {58, "1970-02-28"},       {789, "1972-02-29"},     {790, "1972-03-01"},     {11016, "2000-02-29"},
        {11017, "2000-03-01"},    {10956, "1999-12-31"},   {10957, "2000-01-01"},   {-25509, "1900-02-28"},
        {-25508, "1900-03-01"},   {-719162, "0001-01-01"}, {-719468, "0000-03-01"}, {-719469, "0000-02-29"},
        {2932896, "9999-12-31"},  {-146097, "1570-01-01"}, {-96, "1969-09-27"},
    };
    for (const auto& c : cases) EXPECT_EQ(CivilDate::from_unix_days(c.days).to_string(), c.want) << c.days;
    // Negative years: 400 years before 0000-03-01.
    CivilDate far = CivilDate::from_unix_days(-719468 - 146097);
    EXPECT_EQ(far.year, -400);
    EXPECT_EQ(far.month, 3);
    EXPECT_EQ(far.day, 1);
    // The extremes do not overflow: month and day still come out right (the
    // year itself is beyond 32 bits there).
    CivilDate max = CivilDate::from_unix_days(INT64_MAX);
    // Adding an offset such as 719468 to INT64_MAX would overflow a signed integer, which is
    // undefined behaviour.
    EXPECT_EQ(max.month, 7);
    EXPECT_EQ(max.day, 27);
    CivilDate min = CivilDate::from_unix_days(INT64_MIN);
    EXPECT_EQ(min.month, 6);
    EXPECT_EQ(min.day, 7);
}

TEST(CivilDate, FromUnixDaysMatchesDayByDayWalk) {
    CivilDate d{1969, 1, 1};
    // Day -365 is 1 January 1969, matching the start value of d; the two must change together. The
    // loop ends in January 2010 and so passes the leap day of 2000.
    for (std::int64_t n = -365; n < 366 * 40; ++n) {
        ASSERT_EQ(CivilDate::from_unix_days(n), d) << n;
        // Carries by hand: 31 January becomes day 32, which turns into 1 February, and month 13
        // becomes January of the next year.
        if (++d.day > date::days_in_month(d.year, d.month)) {
            d.day = 1;
            if (++d.month > 12) {
                d.month = 1;
                ++d.year;
            }
        }
    }
}

TEST(Rfc3339, LocalTime) {
    struct Case {
        const char* tz;
        std::int64_t t;
        const char* want;
    };
    // The sign in a POSIX TZ string is reversed: EST5 is five hours behind UTC and prints -05:00,
    // CST-8 prints +08:00.
    const Case cases[] = {
        {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
        {"EST5", 0, "1969-12-31T19:00:00-05:00"},
        {"CST-8", 1772845500, "2026-03-07T09:05:00+08:00"},
        {"IST-5:30", 0, "1970-01-01T05:30:00+05:30"},
        {"NST3:30", 0, "1969-12-31T20:30:00-03:30"},
        {"UTC0", -1, "1969-12-31T23:59:59+00:00"},
        {"UTC0", 951782400, "2000-02-29T00:00:00+00:00"},
    };
    vorlo::testing::ScopedEnv tz("TZ");
    for (const auto& c : cases) {
        // The zone changes within one process, so the conversion must follow the current TZ and
        // not keep that of the previous case.
        tz.set(c.tz);
        EXPECT_EQ(date::rfc3339_local(c.t), c.want) << c.tz << " " << c.t;
    }
}

TEST(Rfc3339, UtcFallback) {
    // Division must round down: -1 is the last second of the day before, while -86400 falls
    // exactly on midnight and must not slip back another day.
    EXPECT_EQ(date::rfc3339_utc(-1), "1969-12-31T23:59:59+00:00");
    EXPECT_EQ(date::rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(date::rfc3339_utc(1772845500), "2026-03-07T01:05:00+00:00");
    EXPECT_EQ(date::rfc3339_utc(-86400), "1969-12-31T00:00:00+00:00");
    EXPECT_EQ(date::rfc3339_utc(-86401), "1969-12-30T23:59:59+00:00");
    // The ends of the range: the time of day and the date below the year are
    // exact (no overflow on the way).
    auto tail = [](const std::string& s) { return s.substr(s.size() - 21); };
    // The last 21 characters run from the dash before the month to the offset, leaving out a year
    // of varying length.
    EXPECT_EQ(tail(date::rfc3339_utc(INT64_MIN)), "-01-27T08:29:52+00:00");
    EXPECT_EQ(tail(date::rfc3339_utc(INT64_MAX)), "-12-04T15:30:07+00:00");
    // A time the local conversion cannot hold still gives a text, in UTC.
    vorlo::testing::ScopedEnv tz("TZ", "EST5");
    // With EST5 set, the +00:00 shows that the text is in UTC and not in the local zone.
    EXPECT_EQ(tail(date::rfc3339_local(INT64_MAX)), "-12-04T15:30:07+00:00");
    EXPECT_EQ(tail(date::rfc3339_local(INT64_MIN)), "-01-27T08:29:52+00:00");
}
