/*
 * Works out when scheduled tasks run next, counting in whole local seconds that a TimeZone turns
 * into instants. A cron expression is first brought to seven fields, then parsed into one bit set
 * per field, then searched from year down to second for the next local match, which counts only if
 * it exists in the zone and lies after the current time. Missed interval runs take another path: a
 * place inside the daily window if one is usable, otherwise the next point of the interval grid.
 * The adapter classes at the end hold no state and offer the same rules through the tasks
 * interfaces.
 */
#include "cron_task/schedule.hpp"

#include "runtime/runtime.hpp"

#include <array>
#include <cctype>
#include <limits>
#include <set>
#include <vector>

namespace pm::cron_task {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Division that rounds down instead of towards zero, so times before 1970 fall on the right day:
// second -1 gives day -1, where plain division would give day 0 and a negative time of day.
std::int64_t sched_floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::chrono::year_month_day sched_ymd(LocalDay day) {
    return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{day}}};
}

LocalDay sched_day_of(int year, unsigned month, unsigned day) {
    return std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
        .time_since_epoch()
        .count();
}

unsigned sched_days_in_month(int year, unsigned month) {
    // Slot 0 is a filler so that the month number indexes the table directly; the month must be 1
    // to 12.
    static constexpr std::array<unsigned, 13> kDays{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && std::chrono::year{year}.is_leap()) return 29;
    return kDays[month];
}

// Digits with an optional leading '+', nothing else.
std::optional<std::uint64_t> sched_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // At most 18 digits, counted after the sign, keep the value below 10^18, so the multiplication
    // in the loop cannot overflow 64 bits.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

// Keeps empty parts: "1,,2" gives three parts and an empty text gives one, which lets the callers
// notice a missing list item.
std::vector<std::string_view> sched_split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return out;
}

bool sched_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A run of white space counts as one separator and no returned field is empty, which
// CronExpression::parse relies on when it looks at a field's first character. The views point into
// the caller's text.
std::vector<std::string_view> sched_fields(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && sched_is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !sched_is_space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string_view sched_trim(std::string_view text) {
    while (!text.empty() && sched_is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && sched_is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The five-field day of week (0-7, Sunday 0 and 7) in the evaluator's numbering (1-7, Sunday 1);
// a form outside the simple ones is kept for the evaluator to judge.
std::string sched_convert_weekdays(std::string_view field) {
    // Holds days in the evaluator's numbering. The set drops repeats, such as Sunday given as both
    // 0 and 7, and keeps the order that the run building below needs.
    std::set<unsigned> days;
    for (std::string_view part : sched_split(field, ',')) {
        unsigned lo = 0, hi = 0, step = 1;
        std::string_view base = part;
        if (auto slash = part.find('/'); slash != std::string_view::npos) {
            base = part.substr(0, slash);
            auto s = sched_unsigned(part.substr(slash + 1));
            if (!s || *s < 1) return std::string(field);
            // The cap keeps the narrowing to unsigned harmless. With days up to 7, a step above 7
            // picks the first day alone anyway.
            step = unsigned(std::min<std::uint64_t>(*s, 1000));
            if (base == "*") {
                lo = 0, hi = 6;
            } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
                auto a = sched_unsigned(base.substr(0, dash)), b = sched_unsigned(base.substr(dash + 1));
                if (!a || !b || *a > *b || *b > 7) return std::string(field);
                lo = unsigned(*a), hi = unsigned(*b);
            } else {
                auto a = sched_unsigned(base);
                if (!a || *a > 7) return std::string(field);
                // A single start with a step runs on to 7: "5/2" picks 5 and 7, Friday and Sunday,
                // and comes out as "1,6".
                lo = unsigned(*a), hi = 7;
            }
        } else if (part == "*") {
            lo = 0, hi = 6;
        } else if (auto dash = part.find('-'); dash != std::string_view::npos) {
            auto a = sched_unsigned(part.substr(0, dash)), b = sched_unsigned(part.substr(dash + 1));
            if (!a || !b || *a > *b || *b > 7) return std::string(field);
            lo = unsigned(*a), hi = unsigned(*b);
        } else {
            auto a = sched_unsigned(part);
            if (!a || *a > 7) return std::string(field);
            lo = hi = unsigned(*a);
        }
        // Both 0 and 7 become 1 and the other days move up by one, so "5-7" inserts 6, 7 and 1.
        for (unsigned d = lo; d <= hi; d += step) days.insert(d == 0 || d == 7 ? 1 : d + 1);
    }
    if (days.empty()) return std::string(field);
    // A full week has to become a star, because parse tells an unrestricted field by its first
    // character. Written as "1-7" it would count as restricted and, next to a restricted day of
    // month, make every day match.
    if (days.size() == 7) return "*";
    std::vector<unsigned> sorted(days.begin(), days.end());
    std::string out;
    for (std::size_t i = 0; i < sorted.size();) {
        // Looks for the end j of the run of consecutive days that begins at i. {2, 3, 4, 5, 6}
        // becomes "2-6", while {1, 6, 7} becomes "1,6,7" since a pair is written as two items.
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
        if (!out.empty()) out += ',';
        std::size_t run = j - i + 1;
        if (run == 1) out += std::to_string(sorted[i]);
        else if (run == 2) out += std::to_string(sorted[i]) + "," + std::to_string(sorted[j]);
        else out += std::to_string(sorted[i]) + "-" + std::to_string(sorted[j]);
        i = j + 1;
    }
    return out;
}

// ---- The evaluator's fields ----

struct SchedFieldSpec {
    const char* name;
    unsigned min;
    unsigned max;
    const std::array<const char*, 12>* names;  // value min + i for names[i]
    // True for the two day fields, where "?" selects the whole range just as a star does.
    bool question_allowed;
};

const std::array<const char*, 12> kSchedMonthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// SUN gets the value 1 through the minimum in its spec. The empty fillers bring the table to
// twelve entries and can never match, because sched_value looks up only texts of three characters.
const std::array<const char*, 12> kSchedDayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "", "", "", "", ""};

// Reads one number or one three-letter name, in any letter case. A number with a leading '+' is
// refused here although sched_unsigned accepts it; the sign remains allowed in steps.
Result<unsigned> sched_value(std::string_view text, const SchedFieldSpec& spec) {
    if (auto n = sched_unsigned(text); n && text.front() != '+') {
        if (*n < spec.min || *n > spec.max)
            return error("value " + std::string(text) + " is out of range " + std::to_string(spec.min) + "-" +
                         std::to_string(spec.max) + " in the " + spec.name + " field");
        return unsigned(*n);
    }
    if (spec.names && text.size() == 3) {
        std::string upper;
        for (char c : text) upper += char(std::toupper(static_cast<unsigned char>(c)));
        for (unsigned i = 0; i < 12; ++i)
            if (upper == (*spec.names)[i]) return spec.min + i;
    }
    return error("invalid value '" + std::string(text) + "' in the " + spec.name + " field");
}

// Sets the field's values in `bits` (indexed by value - offset).
template <std::size_t N>
Result<void> sched_parse_field(std::string_view field, const SchedFieldSpec& spec, std::bitset<N>& bits,
                               unsigned offset) {
    for (std::string_view part : sched_split(field, ',')) {
        if (part.empty()) return error(std::string("empty list item in the ") + spec.name + " field");
        std::string_view base = part;
        // Stays unset without a slash, because "5" means one value while "5/1" means everything
        // from 5 to the maximum.
        std::optional<unsigned> step;
        if (auto slash = part.find('/'); slash != std::string_view::npos) {
            base = part.substr(0, slash);
            auto s = sched_unsigned(part.substr(slash + 1));
            if (!s || *s == 0 || *s > 100000)
                return error("invalid step '" + std::string(part.substr(slash + 1)) + "' in the " + spec.name + " field");
            step = unsigned(*s);
        }
        unsigned lo = spec.min, hi = spec.max;
        if (base == "*" || (base == "?" && spec.question_allowed)) {
            if (base == "?" && step) return error(std::string("'?' takes no step in the ") + spec.name + " field");
        } else if (base == "?") {
            return error(std::string("'?' is not allowed in the ") + spec.name + " field");
        } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
            lo = PM_TRY(sched_value(base.substr(0, dash), spec));
            hi = PM_TRY(sched_value(base.substr(dash + 1), spec));
            // Ranges do not wrap around: "FRI-MON" reads as 6 to 2 and is refused.
            if (lo > hi)
                return error("invalid range '" + std::string(base) + "' in the " + spec.name + " field");
        } else {
            lo = PM_TRY(sched_value(base, spec));
            // In the minutes field "5/15" sets 5, 20, 35 and 50, while a plain "5" sets just
            // itself.
            hi = step ? spec.max : lo;
        }
        // The spec's limits keep v - offset inside the bit set. A spec whose maximum did not fit N
        // would make set() throw.
        for (unsigned v = lo; v <= hi; v += step.value_or(1)) bits.set(v - offset);
    }
    return ok();
}

// Indexed by the position of the field in the seven-field form, so the order here must stay that
// of the calls in CronExpression::parse.
const SchedFieldSpec kSchedSpecs[7] = {
    {"seconds", 0, 59, nullptr, false},
    {"minutes", 0, 59, nullptr, false},
    {"hours", 0, 23, nullptr, false},
    {"day of month", 1, 31, nullptr, true},
    {"month", 1, 12, &kSchedMonthNames, false},
    {"day of week", 1, 7, &kSchedDayNames, true},
    {"year", CronExpression::kFirstYear, CronExpression::kLastYear, nullptr, false},
};

} // namespace

// ---- Windows and local times ----

std::optional<std::uint32_t> parse_hhmm(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto h = sched_unsigned(text.substr(0, colon));
    auto m = sched_unsigned(text.substr(colon + 1));
    // "9:5" gives 545, but "24:00" gives none, so a window that lasts until midnight has to end at
    // "00:00".
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return std::uint32_t(*h * 60 + *m);
}

bool minute_in_window(std::uint32_t m, std::uint32_t start, std::uint32_t end) {
    if (start <= end) return start <= m && m < end;
    // For 22:00 to 06:00 (1320 and 360), minutes 1410 and 359 are inside and 360 is outside.
    return m >= start || m < end;
}

LocalDay local_day_of(const TimeZone& zone, Instant t) { return sched_floor_div(zone.to_local(t), kSecondsPerDay); }

std::uint32_t minute_of_day(const TimeZone& zone, Instant t) {
    auto local = zone.to_local(t);
    // The remainder is taken against the rounded-down day, so it stays within 0 to 86399 and the
    // minute within 0 to 1439, before 1970 as well.
    return std::uint32_t((local - sched_floor_div(local, kSecondsPerDay) * kSecondsPerDay) / 60);
}

std::optional<Instant> local_time_to_utc(const TimeZone& zone, LocalDay day, std::uint32_t minute) {
    LocalSeconds base = day * kSecondsPerDay + LocalSeconds(minute) * 60;
    // Tries the wanted minute first, then one minute more each time. Where clocks jump from 02:00
    // to 03:00, a wanted 02:30 is placed at 03:00 with later at 30.
    for (int later = 0; later <= 120; ++later) {
        auto found = zone.from_local(base + later * 60);
        if (found.count > 0) return Instant(found.first);
    }
    return std::nullopt;
}

// ---- The evaluator ----

Result<CronExpression> CronExpression::parse(std::string_view normalized) {
    auto fields = sched_fields(normalized);
    if (fields.size() != 7) return error("expected 7 fields, got " + std::to_string(fields.size()));
    CronExpression e;
    PM_TRY_VOID(sched_parse_field(fields[0], kSchedSpecs[0], e.seconds_, 0));
    PM_TRY_VOID(sched_parse_field(fields[1], kSchedSpecs[1], e.minutes_, 0));
    PM_TRY_VOID(sched_parse_field(fields[2], kSchedSpecs[2], e.hours_, 0));
    PM_TRY_VOID(sched_parse_field(fields[3], kSchedSpecs[3], e.days_, 0));
    PM_TRY_VOID(sched_parse_field(fields[4], kSchedSpecs[4], e.months_, 0));
    PM_TRY_VOID(sched_parse_field(fields[5], kSchedSpecs[5], e.weekdays_, 0));
    // Only the years are shifted, with 1970 at bit 0. The other sets use the value itself as the
    // index, which leaves bit 0 unused where a field starts at 1.
    PM_TRY_VOID(sched_parse_field(fields[6], kSchedSpecs[6], e.years_, kFirstYear));
    // As crontab(5) has it: when both day fields are restricted, a day matches either of them.
    e.days_star_ = fields[3].front() == '*' || fields[3].front() == '?';
    e.weekdays_star_ = fields[5].front() == '*' || fields[5].front() == '?';
    return e;
}

bool CronExpression::day_matches(int year, unsigned month, unsigned day) const {
    bool dom = days_.test(day);
    unsigned weekday = std::chrono::weekday{std::chrono::sys_days{std::chrono::year{year} / std::chrono::month{month} /
                                                                  std::chrono::day{day}}}
                           .c_encoding();  // 0 = Sunday
    bool dow = weekdays_.test(weekday + 1);
    // A plain star has every bit set, so this leaves the decision to the other field. With both
    // restricted, "0 0 13 * 5" fires on each 13th and on each Friday.
    if (days_star_ || weekdays_star_) return dom && dow;
    return dom || dow;
}

// Walks down from year to second and skips any unit whose bit is clear, so long gaps cost few
// steps. Starting at 10:30:15 with a daily 09:00:00 expression, hours 10 to 23 fail, then the next
// day begins at hour 0 and matches at 9. None means there is no match up to the end of 2199.
std::optional<LocalSeconds> CronExpression::next_match_from(LocalSeconds start) const {
    LocalDay start_day = sched_floor_div(start, kSecondsPerDay);
    auto ymd = sched_ymd(start_day);
    int sy = int(ymd.year());
    unsigned smo = unsigned(ymd.month()), sd = unsigned(ymd.day());
    LocalSeconds sod = start - start_day * kSecondsPerDay;
    unsigned sh = unsigned(sod / 3600), smi = unsigned(sod / 60 % 60), ss = unsigned(sod % 60);
    // Years before 1970 have no bit, and a negative offset into years_ would make test() throw, so
    // the search begins at the first second of 1970.
    if (sy < kFirstYear) sy = kFirstYear, smo = 1, sd = 1, sh = smi = ss = 0;

    // `first` holds while every field so far equals the start's: lower fields then begin at the
    // start's values, otherwise at their minimum.
    bool first = true;
    for (int y = sy; y <= kLastYear; ++y, first = false) {
        if (!years_.test(std::size_t(y - kFirstYear))) continue;
        for (unsigned mo = first ? smo : 1; mo <= 12; ++mo, first = false) {
            if (!months_.test(mo)) continue;
            // The day loop ends at the real length of the month, so day_matches sees existing
            // dates only. An expression for 30 February runs through all the years and ends
            // without a match.
            unsigned dim = sched_days_in_month(y, mo);
            for (unsigned d = first ? sd : 1; d <= dim; ++d, first = false) {
                if (!day_matches(y, mo, d)) continue;
                for (unsigned h = first ? sh : 0; h < 24; ++h, first = false) {
                    if (!hours_.test(h)) continue;
                    for (unsigned mi = first ? smi : 0; mi < 60; ++mi, first = false) {
                        if (!minutes_.test(mi)) continue;
                        for (unsigned s = first ? ss : 0; s < 60; ++s) {
                            if (!seconds_.test(s)) continue;
                            return sched_day_of(y, mo, d) * kSecondsPerDay + LocalSeconds(h) * 3600 +
                                   LocalSeconds(mi) * 60 + s;
                        }
                    }
                }
            }
        }
    }
    return std::nullopt;
}

// ---- Fire times ----

Result<std::string> normalize_cron_expression(std::string_view expression) {
    std::string_view trimmed = sched_trim(expression);
    auto fields = sched_fields(trimmed);
    switch (fields.size()) {
    case 5:
        // Five fields gain second 0 and any year, and their weekday is renumbered: "0 9 * * 1"
        // becomes "0 0 9 * * 2 *", still a Monday.
        return "0 " + std::string(fields[0]) + " " + std::string(fields[1]) + " " + std::string(fields[2]) + " " +
               std::string(fields[3]) + " " + sched_convert_weekdays(fields[4]) + " *";
    // Six fields begin with the seconds, and their weekday is taken as already numbered 1 to 7, so
    // a 1 here means Sunday.
    case 6: return std::string(trimmed) + " *";
    case 7: return std::string(trimmed);
    default:
        return error("Invalid cron expression '" + std::string(expression) + "': expected 5-7 fields, got " +
                     std::to_string(fields.size()));
    }
}

Result<Instant> next_cron_fire_time_at(std::string_view expression, const std::optional<std::string>& timezone,
                                       Instant now) {
    auto normalized = PM_TRY(normalize_cron_expression(expression));
    auto parsed = CronExpression::parse(normalized);
    if (!parsed)
        return error("Failed to parse cron expression '" + std::string(expression) + "' (normalized: '" + normalized +
                     "'): " + parsed.error());
    TimeZone zone = TimeZone::utc();
    if (timezone) {
        auto found = TimeZone::find(*timezone);
        if (!found) return error("Invalid timezone '" + *timezone + "' for cron expression");
        zone = *found;
    }
    const std::string none = "No upcoming fire time for cron expression '" + std::string(expression) + "'";
    // Starting one second on keeps a task that fires in the current second from getting that same
    // second again.
    LocalSeconds from = zone.to_local(now) + 1;
    // Matches in a skipped hour are no fire times; a repeated local time counts by its earlier
    // instant, and one that is not after now is passed over (else a job armed in the repeated
    // hour would get a past time and run back to back until the hour ends).
    for (int tries = 0; tries < 200000; ++tries) {
        auto match = parsed->next_match_from(from);
        if (!match) return error(none);
        auto instants = zone.from_local(*match);
        if (instants.count > 0 && Instant(instants.first) > now) return Instant(instants.first);
        // Moves past the refused match so that each try makes progress. A one-hour repeat costs an
        // every-second expression up to 3600 of the 200000 tries.
        from = *match + 1;
    }
    return error(none);
}

Result<Instant> next_cron_fire_time(std::string_view expression, const std::optional<std::string>& timezone) {
    return next_cron_fire_time_at(expression, timezone, runtime::wall_now());
}

// ---- Missed interval runs ----

namespace {

// Gives the first point of target + n * interval after now. With a target of 10:00, an interval of
// 1800 and now at 11:10, the 4200 elapsed seconds hold 2 full steps, so 3 steps lead to 11:30. At
// exactly 11:00 the result is 11:30 too, not now itself. The clock's count is taken as
// nanoseconds.
std::optional<Instant> sched_grid(Instant target, std::int64_t interval, Instant now) {
    // The interval divides the elapsed time below, so zero must not get through.
    if (interval <= 0) interval = 1;
    // In 128 bits: a target centuries back (a startAt of 1700) is further from now than the clock's
    // 64-bit count spans.
    constexpr __int128 kSecond = 1'000'000'000;
    __int128 elapsed = (__int128(now.time_since_epoch().count()) - target.time_since_epoch().count()) / kSecond;
    if (elapsed < 0) elapsed = 0;
    // The grid point lies at most one interval after now; past the clock's range there is none.
    __int128 steps = elapsed / interval + 1;
    __int128 ns = __int128(target.time_since_epoch().count()) + steps * __int128(interval) * kSecond;
    if (ns > __int128(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return Instant(Instant::duration(std::int64_t(ns)));
}

} // namespace

// A target still ahead is kept as it is. A past one moves to now plus the grace if that falls
// before the window closes, otherwise to a later opening of the window. Without a usable window
// the interval grid decides.
std::optional<Instant> resolve_missed_interval_target(Instant target, std::int64_t interval_seconds, Instant now,
                                                      const std::optional<tasks::RecurringWindow>& window,
                                                      std::int64_t grace_seconds) {
    if (target > now) return target;
    if (window) {
        auto zone = TimeZone::find(window->timezone);
        auto start = parse_hhmm(window->start), end = parse_hhmm(window->end);
        // An unknown zone, an unreadable bound or two equal bounds, which hold no minute, set the
        // window aside and leave the run to the grid.
        if (zone && start && end && *start != *end) {
            std::uint32_t m = minute_of_day(*zone, now);
            LocalDay today = local_day_of(*zone, now);
            Instant candidate = now + std::chrono::seconds(grace_seconds);
            bool placed = true;
            if (minute_in_window(m, *start, *end)) {
                // An overnight window closes tomorrow only when seen from its evening part: for
                // 22:00 to 06:00, at 23:00 the end is tomorrow's 06:00, at 05:00 it is today's.
                LocalDay end_day = (*start > *end && m >= *end) ? today + 1 : today;
                auto close = local_time_to_utc(*zone, end_day, *end);
                // Without a closing instant the candidate cannot be judged, so the search for an
                // opening is skipped as well and the grid takes over.
                if (!close) placed = false;
                else if (candidate < *close) return candidate;
            }
            if (placed) {
                // With 09:00 to 17:00, a grace of 120 seconds and now at 16:59, the candidate
                // 17:01 is past closing and the run goes to tomorrow's 09:00. With 22:00 to 06:00
                // at 05:59 it goes to today's 22:00.
                LocalDay day = m < *start ? today : today + 1;
                auto open = local_time_to_utc(*zone, day, *start);
                if (open && *open > now) return *open;
                // In a repeated hour the opening's earlier instant can already be over although
                // the local clock still reads less than the start; the opening one day later is
                // taken then.
                if (open) {
                    if (auto next = local_time_to_utc(*zone, day + 1, *start)) return *next;
                }
            }
        }
    }
    return sched_grid(target, interval_seconds, now);
}

// ---- Seams ----

namespace {

class SchedValidator final : public tasks::CronValidator {
public:
    Result<void> next_cron_fire_time(const std::string& expression, const std::optional<std::string>& tz) override {
        // Only the verdict is passed on, not the time. An expression that is well formed but never
        // fires, such as "0 0 30 2 *", is refused too.
        PM_TRY_VOID(cron_task::next_cron_fire_time(expression, tz));
        return ok();
    }
};

class SchedFireTimes final : public tasks::CronFireTimes {
public:
    Result<std::chrono::system_clock::time_point> next_cron_fire_time(const std::string& expression,
                                                                      const std::optional<std::string>& tz) override {
        // The namespace has to be spelled out: the bare name would find this method first and call
        // itself without end.
        return cron_task::next_cron_fire_time(expression, tz);
    }
};

class SchedMissed final : public tasks::MissedIntervalPolicy {
public:
    std::optional<std::chrono::system_clock::time_point> resolve_missed_interval_target(
        std::chrono::system_clock::time_point target, std::int64_t interval_seconds,
        std::chrono::system_clock::time_point now, const std::optional<tasks::RecurringWindow>& window,
        std::int64_t grace_seconds) override {
        return cron_task::resolve_missed_interval_target(target, interval_seconds, now, window, grace_seconds);
    }
};

} // namespace

// The adapters carry no data, so it makes no difference that each call creates a new one.
std::shared_ptr<tasks::CronValidator> cron_validator() { return std::make_shared<SchedValidator>(); }
std::shared_ptr<tasks::CronFireTimes> cron_fire_times() { return std::make_shared<SchedFireTimes>(); }
std::shared_ptr<tasks::MissedIntervalPolicy> missed_interval_policy() { return std::make_shared<SchedMissed>(); }

} // namespace pm::cron_task
