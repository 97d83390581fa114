// cron_task/schedule.hpp: the time rules of scheduled tasks: the next fire time of a cron
// expression in a time zone, where a missed interval run goes, local times across clock changes,
// and the daily windows ("HH:MM" bounds) that the memory jobs share.
#pragma once
#include "cron_task/zones.hpp"
#include "pm/result.hpp"
#include "tasks/neighbours.hpp"
#include "tasks/task.hpp"
#include <bitset>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pm::cron_task {

using Instant = std::chrono::system_clock::time_point;
// Days since 1970-01-01 of a local date.
using LocalDay = std::int64_t;

// "H:MM" / "HH:MM" (digits, an optional leading '+') to the minute of the day.
std::optional<std::uint32_t> parse_hhmm(std::string_view text);
// start <= m < end, or across midnight when start > end; start == end holds no minute.
bool minute_in_window(std::uint32_t minute, std::uint32_t start, std::uint32_t end);

LocalDay local_day_of(const TimeZone& zone, Instant t);
std::uint32_t minute_of_day(const TimeZone& zone, Instant t);
// A repeated local time gives its earlier instant; a skipped one the first existing minute up to
// 120 minutes later; nothing beyond that.
std::optional<Instant> local_time_to_utc(const TimeZone& zone, LocalDay day, std::uint32_t minute);

// A parsed seven-field expression (second minute hour day-of-month month day-of-week year, the
// day of week numbered 1 = Sunday to 7 = Saturday).
class CronExpression {
public:
    static Result<CronExpression> parse(std::string_view normalized);
    // The first matching local time at or after `start`.
    std::optional<LocalSeconds> next_match_from(LocalSeconds start) const;

    static constexpr int kFirstYear = 1970;
    static constexpr int kLastYear = 2199;

private:
    bool day_matches(int year, unsigned month, unsigned day) const;
    std::bitset<60> seconds_, minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_;
    std::bitset<13> months_;
    std::bitset<8> weekdays_;
    std::bitset<kLastYear - kFirstYear + 1> years_;
    bool days_star_ = true;
    bool weekdays_star_ = true;
};

// The seven-field form of a 5-, 6- or 7-field expression (five fields number Sunday 0 or 7).
Result<std::string> normalize_cron_expression(std::string_view expression);
// The first fire instant strictly after `now`; UTC without a zone.
Result<Instant> next_cron_fire_time_at(std::string_view expression, const std::optional<std::string>& timezone,
                                       Instant now);
// The same against runtime::wall_now().
Result<Instant> next_cron_fire_time(std::string_view expression, const std::optional<std::string>& timezone);

// None when the slot it would give lies past the clock's range.
std::optional<Instant> resolve_missed_interval_target(Instant target, std::int64_t interval_seconds, Instant now,
                                       const std::optional<tasks::RecurringWindow>& window,
                                       std::int64_t grace_seconds);

// The task store's and the scheduler's seams, backed by the rules above.
std::shared_ptr<tasks::CronValidator> cron_validator();
std::shared_ptr<tasks::CronFireTimes> cron_fire_times();
std::shared_ptr<tasks::MissedIntervalPolicy> missed_interval_policy();

} // namespace pm::cron_task
