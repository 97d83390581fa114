/*
 * Checks how cron expressions and daily windows turn into instants. An expression is first
 * normalized to seven fields, with seconds in front and the year at the end, then parsed and
 * evaluated in a zone to give the next fire time after a given now. The window half turns "HH:MM"
 * bounds and local days into UTC and places a missed interval run. Nearly all of it is driven by
 * tables, and now is always a parameter, so no result depends on the real clock.
 */
#include "cron_task/schedule.hpp"

#include "pm/time_text.hpp"

#include <gtest/gtest.h>

namespace pm::cron_task {
namespace {

// A bad literal in a table is reported with its text and replaced by the epoch, so the loop can go
// on to the next case.
Instant sched_at(std::string_view text) {
    auto t = parse_rfc3339_exact(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(Instant{});
}

std::string sched_text(Instant t) { return rfc3339_utc_exact(t, UtcSuffix::Z); }

struct NormalCase {
    std::string_view expression;
    std::string_view normalized;
};
// Five-field input gains a 0 for the seconds and a * for the year, and its weekday numbers move up
// by one: Sunday is 0 or 7 on the way in and 1 on the way out. So 1-5 becomes 2-6. A range
// reaching 7 wraps and is written as a sorted list: 6-7 is Saturday and Sunday, hence 1,7. All
// seven days collapse to *. Six fields gain only the year and keep their numbers.
constexpr NormalCase kNormalCases[] = {
    {"*/15 * * * *", "0 */15 * * * * *"},
    {"0 9 * * 1-5", "0 0 9 * * 2-6 *"},
    {"0 8 * * 0", "0 0 8 * * 1 *"},
    {"0 8 * * 7", "0 0 8 * * 1 *"},
    {"0 8 * * 0-7", "0 0 8 * * * *"},
    {"0 8 * * 1-3,5", "0 0 8 * * 2-4,6 *"},
    {"0 8 * * 5,6,0", "0 0 8 * * 1,6,7 *"},
    {"0 8 * * */2", "0 0 8 * * 1,3,5,7 *"},
    {"0 8 * * 6-7", "0 0 8 * * 1,7 *"},
    {"0 8 * * 5/1", "0 0 8 * * 1,6,7 *"},      // 5 to 7
    {"0 8 * * MON-FRI", "0 0 8 * * MON-FRI *"},  // names stay for the evaluator
    {"0 8 * * 1,8", "0 0 8 * * 1,8 *"},          // 8 is no day: kept, refused later
    {"0 8 * * ?", "0 0 8 * * ? *"},
    {"  0   8 * *   1  ", "0 0 8 * * 2 *"},
    {"0 0 8 * * 1", "0 0 8 * * 1 *"},            // six fields number Sunday 1
    {"0 0 8 * * 1 2030", "0 0 8 * * 1 2030"},
};

TEST(CronNormalisation, FiveSixAndSevenFields) {
    for (auto [expression, normalized] : kNormalCases) {
        SCOPED_TRACE(expression);
        auto out = normalize_cron_expression(expression);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(*out, normalized);
    }
}

// An absent zone means UTC. The expected instant is strictly later than now, even when now itself
// matches.
struct FireCase {
    const char* label;
    std::string_view expression;
    std::optional<std::string> zone;
    std::string_view now;
    std::string_view expected;
};

// 1 January 2025 is a Wednesday. When both day fields are restricted either one is enough, so "0 0
// 13 * 5" fires on Friday the 3rd. A local time that a clock change skips is passed over until the
// next day. A repeated local hour fires on its first pass only: from 05:40Z in New York the second
// 01:00 and 01:30 are left out and 02:00 EST, 07:00Z, is next. The hourly Berlin case jumps from
// 00:30Z to 02:00Z for the same reason.
const FireCase kFireCases[] = {
    {"weekdays in UTC", "0 9 * * 1-5", std::nullopt, "2025-01-01T00:00:00Z", "2025-01-01T09:00:00Z"},
    {"strictly after now", "0 9 * * *", std::nullopt, "2025-01-01T09:00:00Z", "2025-01-02T09:00:00Z"},
    {"a fraction past the match", "0 9 * * *", "UTC", "2025-01-01T09:00:00.5Z", "2025-01-02T09:00:00Z"},
    {"Shanghai has no clock changes", "0 9 * * *", "Asia/Shanghai", "2025-01-01T02:00:00Z", "2025-01-02T01:00:00Z"},
    {"seconds field", "*/20 * * * * *", std::nullopt, "2025-01-01T00:00:05Z", "2025-01-01T00:00:20Z"},
    {"29 February", "0 0 29 2 *", std::nullopt, "2025-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
    {"six fields: 1 is Sunday", "0 0 8 * * 1", std::nullopt, "2025-01-01T00:00:00Z", "2025-01-05T08:00:00Z"},
    {"five fields: 1 is Monday", "0 8 * * 1", std::nullopt, "2025-01-01T00:00:00Z", "2025-01-06T08:00:00Z"},
    {"either day field", "0 0 13 * 5", std::nullopt, "2025-01-01T00:00:00Z", "2025-01-03T00:00:00Z"},
    {"either day field, the date first", "0 0 2 * 5", std::nullopt, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"},
    {"names", "0 0 * FEB SUN", std::nullopt, "2025-01-01T00:00:00Z", "2025-02-02T00:00:00Z"},
    {"year field", "0 0 0 1 1 * 2027", std::nullopt, "2025-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
    // New York: 2025-03-09 02:00 EST -> 03:00 EDT; 2025-11-02 02:00 EDT -> 01:00 EST.
    {"New York, the skipped hour", "30 2 * * *", "America/New_York", "2025-03-08T12:00:00Z", "2025-03-10T06:30:00Z"},
    {"New York, a repeated time fires once, early", "30 1 * * *", "America/New_York", "2025-11-02T04:00:00Z",
     "2025-11-02T05:30:00Z"},
    {"New York, inside the repeated hour (first pass)", "*/30 * * * *", "America/New_York", "2025-11-02T05:40:00Z",
     "2025-11-02T07:00:00Z"},
    {"New York, inside the repeated hour (second pass): never a past time", "*/30 * * * *", "America/New_York",
     "2025-11-02T06:10:00Z", "2025-11-02T07:00:00Z"},
    // Berlin: 2025-03-30 02:00 CET -> 03:00 CEST; 2025-10-26 03:00 CEST -> 02:00 CET.
    {"Berlin, the skipped hour", "0 2 * * *", "Europe/Berlin", "2025-03-29T12:00:00Z", "2025-03-31T00:00:00Z"},
    {"Berlin, a repeated time", "30 2 * * *", "Europe/Berlin", "2025-10-25T12:00:00Z", "2025-10-26T00:30:00Z"},
    {"Berlin, hourly across the fall-back", "0 * * * *", "Europe/Berlin", "2025-10-26T00:30:00Z",
     "2025-10-26T02:00:00Z"},
};

TEST(CronFireTime, ZonesAndClockChanges) {
    for (const auto& c : kFireCases) {
        SCOPED_TRACE(c.label);
        auto fire = next_cron_fire_time_at(c.expression, c.zone, sched_at(c.now));
        ASSERT_TRUE(fire.has_value()) << fire.error();
        EXPECT_EQ(sched_text(*fire), c.expected);
    }
}

struct FireErrorCase {
    std::string_view expression;
    std::optional<std::string> zone;
    std::string_view text;
};

// The fields are counted before the zone is looked up, so "bad" with an unknown zone reports the
// fields. Zone names must match exactly: other case, a leading space and an empty name are
// refused, not corrected or read as UTC. A past year and 31 February are valid expressions that
// simply never come due, and they get a message of their own.
const FireErrorCase kFireErrors[] = {
    {"", std::nullopt, "Invalid cron expression '': expected 5-7 fields, got 0"},
    {"*", std::nullopt, "Invalid cron expression '*': expected 5-7 fields, got 1"},
    {" 1 2 3 4 5 6 7 8 ", std::nullopt, "Invalid cron expression ' 1 2 3 4 5 6 7 8 ': expected 5-7 fields, got 8"},
    {"0 8 * * 1,8", std::nullopt, "Failed to parse cron expression '0 8 * * 1,8' (normalized: '0 0 8 * * 1,8 *'): "},
    {"0 61 * * *", std::nullopt, "Failed to parse cron expression '0 61 * * *' (normalized: '0 0 61 * * * *'): "},
    {"0 8 * * *", "asia/shanghai", "Invalid timezone 'asia/shanghai' for cron expression"},
    {"0 8 * * *", " Asia/Shanghai", "Invalid timezone ' Asia/Shanghai' for cron expression"},
    {"0 8 * * *", "", "Invalid timezone '' for cron expression"},
    {"bad", "Nowhere/Else", "Invalid cron expression 'bad': expected 5-7 fields, got 1"},
    {"0 0 0 1 1 * 2020", std::nullopt, "No upcoming fire time for cron expression '0 0 0 1 1 * 2020'"},
    {"0 0 31 2 *", std::nullopt, "No upcoming fire time for cron expression '0 0 31 2 *'"},
};

TEST(CronFireTime, ErrorTexts) {
    for (const auto& c : kFireErrors) {
        SCOPED_TRACE(c.expression);
        auto fire = next_cron_fire_time_at(c.expression, c.zone, sched_at("2025-01-01T00:00:00Z"));
        ASSERT_FALSE(fire.has_value());
        // Only the start is compared, because a parse failure goes on with the evaluator's own
        // reason, which is not fixed here.
        EXPECT_EQ(fire.error().substr(0, c.text.size()), c.text);
    }
}

TEST(CronFireTime, EvaluatorRefusals) {
    // These go straight to the parser in seven fields, past the normalizer. In order: a year
    // before 1970, a backwards range, a step of zero, an unknown day name, an empty list item,
    // weekday 8, "?" outside the day fields, and "L".
    for (std::string_view bad : {"0 0 0 * * * 1969", "0 0 5-2 * * * *", "0 0 */0 * * * *", "0 0 0 * * MON-XYZ *",
                                 "0 0 0 ,1 * * *", "0 0 0 * * 8 *", "0 ? * * * * *", "0 0 0 L * * *"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CronExpression::parse(bad).has_value());
    }
    // '?' is a day field's "any".
    EXPECT_TRUE(CronExpression::parse("0 0 0 ? * ? *").has_value());
}

struct HhmmCase {
    std::string_view text;
    std::optional<std::uint32_t> minute;
};
// The value is minutes since midnight: 9:05 is 9 * 60 + 5 = 545. One digit and a plus sign are
// accepted, but spaces, a minus sign, a missing part or a third part are not. 24:00 is no way to
// write the end of a day, so 1439 is the highest result.
constexpr HhmmCase kHhmmCases[] = {
    {"9:05", 545}, {"09:00", 540}, {"23:59", 1439}, {"+9:+5", 545}, {"24:00", std::nullopt},
    {"12:60", std::nullopt}, {"12", std::nullopt}, {"12:00:00", std::nullopt}, {" 9:00", std::nullopt},
    {"9h", std::nullopt}, {":30", std::nullopt}, {"-1:00", std::nullopt},
};

TEST(CronWindows, ParseHhmm) {
    for (auto [text, minute] : kHhmmCases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_hhmm(text), minute);
    }
}

TEST(CronWindows, LocalTimeAcrossClockChanges) {
    auto ny = TimeZone::find("America/New_York");
    ASSERT_TRUE(ny);
    // A LocalDay is a count of days from 1 January 1970, taken from the calendar date without
    // regard to any zone.
    auto day = [](int y, unsigned m, unsigned d) {
        return LocalDay(std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}
                            .time_since_epoch()
                            .count());
    };
    // 02:30 does not exist on the spring day: the first existing minute is 03:00.
    EXPECT_EQ(sched_text(*local_time_to_utc(*ny, day(2025, 3, 9), 150)), "2025-03-09T07:00:00Z");
    // 01:30 occurs twice on the autumn day: the earlier instant.
    EXPECT_EQ(sched_text(*local_time_to_utc(*ny, day(2025, 11, 2), 90)), "2025-11-02T05:30:00Z");
    EXPECT_EQ(sched_text(*local_time_to_utc(TimeZone::utc(), day(2025, 1, 1), 0)), "2025-01-01T00:00:00Z");
    // Unlike the fire-time call, the lookup itself reports an unknown name just by returning
    // nothing.
    EXPECT_FALSE(TimeZone::find("Mars/Base"));
    EXPECT_TRUE(TimeZone::find("Etc/UTC"));
}

// Interval and delay are in seconds. Without a usable window the result is the first point of
// target + n * interval after now, so 10:00 with 3600 seconds gives 13:00 both at 12:00 and at
// 12:30. With one, the grid is dropped and the run goes to now + delay, or to the next opening if
// that lies outside.
struct PlacementCase {
    const char* label;
    std::string_view target;
    std::int64_t interval;
    std::string_view now;
    std::optional<tasks::RecurringWindow> window;
    std::int64_t delay;
    std::string_view expected;  // empty: no slot within the clock's range
};

// In UTC this is 01:00Z to 13:00Z. At 12:59:57Z the delay of 5 seconds would end at 13:00:02Z,
// after closing, so the run waits for the next day's 01:00Z.
const tasks::RecurringWindow kDay{"Asia/Shanghai", "09:00", "21:00"};
// In UTC this is 14:00Z to 22:00Z, so its early-morning part, up to 06:00 local, belongs to the
// window that opened the evening before.
const tasks::RecurringWindow kNight{"Asia/Shanghai", "22:00", "06:00"};

// Shanghai is UTC+8: local 10:15 on 1 January is 02:15Z.
const PlacementCase kPlacementCases[] = {
    {"a target ahead is kept", "2025-01-01T10:00:00Z", 3600, "2025-01-01T09:00:00Z", std::nullopt, 5,
     "2025-01-01T10:00:00Z"},
    {"grid", "2025-01-01T10:00:00Z", 3600, "2025-01-01T12:30:00Z", std::nullopt, 5, "2025-01-01T13:00:00Z"},
    {"grid, now on a grid point", "2025-01-01T10:00:00Z", 3600, "2025-01-01T12:00:00Z", std::nullopt, 5,
     "2025-01-01T13:00:00Z"},
    {"grid, target is now", "2025-01-01T10:00:00Z", 3600, "2025-01-01T10:00:00Z", std::nullopt, 5,
     "2025-01-01T11:00:00Z"},
    {"window, inside", "2024-12-31T00:00:00Z", 3600, "2025-01-01T02:15:00Z", kDay, 5, "2025-01-01T02:15:05Z"},
    {"window, after it", "2024-12-31T00:00:00Z", 3600, "2025-01-01T14:00:00Z", kDay, 5, "2025-01-02T01:00:00Z"},
    {"window, before it", "2024-12-31T00:00:00Z", 3600, "2024-12-31T23:00:00Z", kDay, 5, "2025-01-01T01:00:00Z"},
    {"window, too close to its end", "2024-12-31T00:00:00Z", 3600, "2025-01-01T12:59:57Z", kDay, 5,
     "2025-01-02T01:00:00Z"},
    {"overnight, late evening", "2024-12-31T00:00:00Z", 3600, "2025-01-01T15:00:00Z", kNight, 5,
     "2025-01-01T15:00:05Z"},
    {"overnight, early morning", "2024-12-31T00:00:00Z", 3600, "2024-12-31T21:00:00Z", kNight, 5,
     "2024-12-31T21:00:05Z"},
    {"overnight, midday", "2024-12-31T00:00:00Z", 3600, "2025-01-01T04:00:00Z", kNight, 5, "2025-01-01T14:00:00Z"},
    {"overnight, too close to its end", "2024-12-31T00:00:00Z", 3600, "2024-12-31T21:59:58Z", kNight, 5,
     "2025-01-01T14:00:00Z"},
    {"empty window gives the grid", "2025-01-01T10:00:00Z", 3600, "2025-01-01T12:30:00Z",
     tasks::RecurringWindow{"Asia/Shanghai", "09:00", "09:00"}, 5, "2025-01-01T13:00:00Z"},
    {"unknown zone gives the grid", "2025-01-01T10:00:00Z", 3600, "2025-01-01T12:30:00Z",
     tasks::RecurringWindow{"Nowhere", "09:00", "21:00"}, 5, "2025-01-01T13:00:00Z"},
    {"bad bound gives the grid", "2025-01-01T10:00:00Z", 3600, "2025-01-01T12:30:00Z",
     tasks::RecurringWindow{"Asia/Shanghai", "9h", "21:00"}, 5, "2025-01-01T13:00:00Z"},
    // The longest interval there is (4294967295 minutes), and a start further back than the
    // clock's count spans from now.
    {"a grid point past the clock's range is none", "2025-01-01T10:00:00Z", 257698037700, "2025-01-01T12:30:00Z",
     std::nullopt, 5, ""},
    {"a target centuries back", "1700-01-01T00:00:00Z", 86400, "2025-01-01T12:30:00Z", std::nullopt, 5,
     "2025-01-02T00:00:00Z"},
};

TEST(CronWindows, MissedIntervalPlacement) {
    for (const auto& c : kPlacementCases) {
        SCOPED_TRACE(c.label);
        auto placed = resolve_missed_interval_target(sched_at(c.target), c.interval, sched_at(c.now), c.window, c.delay);
        // A missing result is turned into an empty string, so a case without a slot is compared in
        // the same way as the others.
        EXPECT_EQ(placed ? sched_text(*placed) : "", c.expected);
    }
}

} // namespace
} // namespace pm::cron_task
