/*
 * Checks the conversions between a wall-clock instant and its text: local time and date, RFC 3339
 * with a local or UTC offset, and milliseconds since the epoch. The expected strings are written
 * out by hand, and many cases are also parsed back, so writer and parser are checked against fixed
 * text as well as against each other. Local output depends on the process-wide TZ variable, so a
 * guard object sets it for each case and restores it before the next. The rest works in UTC or
 * with explicit offsets and needs no such guard.
 */
#include "pm/time_text.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pm {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the previous value back.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // Copied into a string at once, because the pointer getenv returns may no longer hold the
        // old text after setenv.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ now; some of its conversion functions need not
        // look at the variable again by themselves.
        tzset();
    }
    ~TimeZone() {
        // An unset variable is removed again rather than left set but empty, which is a different
        // state for the C library.
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> previous_;
};

// 2026-12-16T18:00:00.123Z
const WallTime kWinter = WallTime(milliseconds(1797444000123));
// 2026-07-01T09:05:03.007Z
const WallTime kSummer = WallTime(milliseconds(1782896703007));

TEST(TimeText, FixedPointInSeveralZones) {
    struct Case {
        const char* tz;
        WallTime t;
        std::string_view local, date, rfc_local;
    };
    // In POSIX TZ strings the sign is reversed: CET-1 is one hour ahead of UTC, so 18:00 becomes
    // 19:00. The M rules give the daylight saving dates, so July gets two hours and 09:05 becomes
    // 11:05. NZST-13 pushes 18:00 past midnight, which also changes the date.
    const Case cases[] = {
        {"UTC0", kWinter, "2026-12-16 18:00:00.123", "2026-12-16", "2026-12-16T18:00:00.123+00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "2026-12-16 19:00:00.123", "2026-12-16",
         "2026-12-16T19:00:00.123+01:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "2026-07-01 11:05:03.007", "2026-07-01",
         "2026-07-01T11:05:03.007+02:00"},
        {"EST5EDT,M3.2.0,M11.1.0", kWinter, "2026-12-16 13:00:00.123", "2026-12-16",
         "2026-12-16T13:00:00.123-05:00"},
        {"IST-5:30", kWinter, "2026-12-16 23:30:00.123", "2026-12-16", "2026-12-16T23:30:00.123+05:30"},
        {"NZST-13", kWinter, "2026-12-17 07:00:00.123", "2026-12-17", "2026-12-17T07:00:00.123+13:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        // Lives until the end of the loop body, so all the conversions below run in this zone and
        // the next case starts from the restored value.
        TimeZone zone(c.tz);
        EXPECT_EQ(local_time_text(c.t), c.local);
        EXPECT_EQ(local_time_text(c.t).size(), 23u);
        EXPECT_EQ(local_date_text(c.t), c.date);
        EXPECT_EQ(rfc3339_local(c.t), c.rfc_local);
        // The offset in the text is enough to get the same instant back, whatever the zone.
        EXPECT_EQ(parse_rfc3339(rfc3339_local(c.t)), c.t);
    }
    EXPECT_EQ(rfc3339_utc(kWinter), "2026-12-16T18:00:00.123Z");
    EXPECT_EQ(rfc3339_utc(kSummer), "2026-07-01T09:05:03.007Z");
}

TEST(TimeText, TimesBeforeTheEpochRoundDown) {
    const WallTime t = WallTime(milliseconds(-1));  // 1969-12-31T23:59:59.999Z
    EXPECT_EQ(rfc3339_utc(t), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(millis_since_epoch(t), -1);
    // One microsecond before the epoch belongs to millisecond -1; cutting toward zero would give
    // 0. After the epoch, 1999 microseconds round down to 1.
    EXPECT_EQ(millis_since_epoch(WallTime(microseconds(-1))), -1);
    EXPECT_EQ(millis_since_epoch(WallTime(microseconds(1999))), 1);
    EXPECT_EQ(from_millis_since_epoch(millis_since_epoch(kWinter)), kWinter);
    EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.999Z"), t);
}

TEST(TimeText, ExactUtcWritesTheFewestFractionDigitsAndReadsBackWhole) {
    using std::chrono::nanoseconds;
    const WallTime base = *parse_rfc3339("2026-12-16T18:00:00Z");
    struct Case {
        std::int64_t ns;
        std::string_view z;
    };
    // Fractions come in groups of three digits: none, 3, 6 or 9. So 120 ms is .120 and not .12,
    // and 123.4 ms needs the microsecond group and becomes .123400. The -1 case borrows from the
    // whole second.
    const Case cases[] = {
        {0, "2026-12-16T18:00:00Z"},
        {120'000'000, "2026-12-16T18:00:00.120Z"},
        {123'400'000, "2026-12-16T18:00:00.123400Z"},
        {1'000, "2026-12-16T18:00:00.000001Z"},
        {123'456'789, "2026-12-16T18:00:00.123456789Z"},
        {5, "2026-12-16T18:00:00.000000005Z"},
        {-1, "2026-12-16T17:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.z);
        const WallTime t = base + nanoseconds(c.ns);
        EXPECT_EQ(rfc3339_utc_exact(t, UtcSuffix::Z), c.z);
        // Takes off the final Z so that the same digits can be checked with +00:00.
        std::string plus(c.z.substr(0, c.z.size() - 1));
        EXPECT_EQ(rfc3339_utc_exact(t, UtcSuffix::PlusZero), plus + "+00:00");
        EXPECT_EQ(parse_rfc3339_exact(c.z), t);
        EXPECT_EQ(parse_rfc3339_exact(plus + "+00:00"), t);
    }
    // The tenth fraction digit is dropped, and the +01:00 offset takes 19:00 back to the base's
    // 18:00.
    EXPECT_EQ(parse_rfc3339_exact("2026-12-16T19:00:00.1234567891+01:00"), base + nanoseconds(123'456'789));
    EXPECT_EQ(parse_rfc3339("2026-12-16T18:00:00.123456789Z"), base + std::chrono::milliseconds(123));
}

TEST(TimeText, ParsesRfc3339) {
    struct Case {
        std::string_view text;
        std::int64_t millis;
    };
    const Case cases[] = {
        {"2026-12-16T18:00:00.123Z", 1797444000123},
        {"2026-12-16T18:00:00Z", 1797444000000},
        {"2026-12-16t18:00:00z", 1797444000000},
        {"2026-12-16 18:00:00Z", 1797444000000},
        {"2026-12-16T19:00:00.123+01:00", 1797444000123},
        {"2026-12-16T13:00:00.1-05:00", 1797444000100},
        {"2026-12-16T18:00:00.123999Z", 1797444000123},  // finer digits are cut, not rounded
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"1970-01-01T00:00:00Z", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(millis_since_epoch(*t), c.millis);
    }
    // Each text breaks one rule. Second 60 is refused, so a leap second cannot be read, and a sign
    // is not accepted in place of a year digit.
    const std::string_view bad[] = {
        "",
        "2026-12-16",
        "2026-12-16T18:00:00",       // no zone
        "2026-12-16T18:00:00.Z",     // empty fraction
        "2026-12-16T18:00:00+0100",  // offset without colon
        "2026-12-16T18:00:00+01",
        "2026-12-16T18:00:00Zjunk",
        "2026-13-01T00:00:00Z",
        "2025-02-29T00:00:00Z",
        "2026-12-16T24:00:00Z",
        "2026-12-16T18:60:00Z",
        "2026-12-16T18:00:60Z",
        "2026-12-16T18:00:00+24:00",
        "2026/12/16T18:00:00Z",
        "+026-12-16T18:00:00Z",
        "9999-12-31T23:59:59Z",      // beyond the clock's range
    };
    for (auto text : bad) {
        SCOPED_TRACE(std::string(text));
        auto t = parse_rfc3339(text);
        ASSERT_FALSE(t);
        EXPECT_TRUE(t.error().starts_with("invalid RFC 3339 time")) << t.error();
    }
}

TEST(TimeText, MillisSaturateAtTheClocksRange) {
    // With a nanosecond clock, a plain multiplication by 1,000,000 would wrap: INT64_MAX would
    // land 1 ms before the epoch and INT64_MIN on the epoch itself. Both comparisons would then
    // fail.
    EXPECT_GT(from_millis_since_epoch(INT64_MAX), from_millis_since_epoch(millis_since_epoch(kWinter)));
    EXPECT_LT(from_millis_since_epoch(INT64_MIN), WallTime{});
}

} // namespace
} // namespace pm
