/*
 * Turns wall-clock times into text and RFC 3339 text back into times. Most formatters floor the
 * time to a whole second and a remainder, have the C library break the second into calendar
 * fields, and print those with fixed widths. Parsing takes the other way without the C library's
 * calendar or the process time zone: it reads digits at fixed positions, checks the date, and
 * computes the seconds from a day count and the written offset. Both public parsers share one body
 * and differ in how many fraction digits they keep.
 */
#include "pm/time_text.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

namespace pm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A time as whole seconds since the epoch plus 0 to 999 milliseconds; `millis` is not negative
// even for times before 1970.
struct Split {
    std::time_t secs;
    int millis;
};

Split split_millis(WallTime t) {
    // floor, not duration_cast, which rounds toward zero. One millisecond before the epoch becomes
    // second -1 and 999 ms, printed in UTC as 23:59:59.999; a cast would give second 0 and -1 ms.
    auto ms = std::chrono::floor<milliseconds>(t.time_since_epoch());
    auto s = std::chrono::floor<seconds>(ms);
    return {static_cast<std::time_t>(s.count()), static_cast<int>((ms - s).count())};
}

// localtime_r fills the tm passed to it rather than one shared by the whole process, so calls on
// several threads do not overwrite each other's result.
std::tm local_tm(std::time_t secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

std::tm utc_tm(std::time_t secs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

// At most 31 bytes of text; empty when the format asks for more.
std::string strftime_text(const std::tm& tm, const char* format) {
    // strftime returns 0 when the text and its terminator do not fit, and the buffer's contents
    // are then unspecified, so the return value decides whether it is read.
    char buffer[32];
    return std::strftime(buffer, sizeof buffer, format, &tm) ? buffer : "";
}

// The common layout of the millisecond forms; callers choose the separator and the zone text. tm
// counts years from 1900 and months from 0, so December 2026 arrives as 126 and 11.
std::string format(const std::tm& tm, char sep, int millis, const char* zone) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d.%03d%s", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, sep, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, zone);
    return buf;
}

// Reads exactly `count` digits at `at` into `out`. The length is checked first, so callers may ask
// beyond the end and get false. `out` may hold a partial number after a failure and counts only
// when the result is true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

} // namespace

std::string local_time_text(WallTime t) {
    auto [secs, millis] = split_millis(t);
    return format(local_tm(secs), ' ', millis, "");
}

std::string utc_strftime(WallTime t, const char* format) {
    return strftime_text(utc_tm(std::chrono::system_clock::to_time_t(t)), format);
}

std::string local_strftime(WallTime t, const char* format) {
    return strftime_text(local_tm(std::chrono::system_clock::to_time_t(t)), format);
}

std::string local_date_text(WallTime t) {
    std::tm tm = local_tm(split_millis(t).secs);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string rfc3339_utc(WallTime t) {
    auto [secs, millis] = split_millis(t);
    return format(utc_tm(secs), 'T', millis, "Z");
}

std::string rfc3339_local(WallTime t) {
    auto [secs, millis] = split_millis(t);
    std::tm tm = local_tm(secs);
    // tm_gmtoff is in seconds east of UTC. The sign is taken off before the split into hours and
    // minutes, as both parts would otherwise be negative: -12600 s is -210 min, printed as
    // "-03:30".
    long offset_min = tm.tm_gmtoff / 60;
    char zone[32];
    char sign = offset_min < 0 ? '-' : '+';
    if (offset_min < 0) offset_min = -offset_min;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset_min / 60, offset_min % 60);
    return format(tm, 'T', millis, zone);
}

std::string rfc3339_utc_exact(WallTime t, UtcSuffix suffix) {
    auto ns = std::chrono::floor<std::chrono::nanoseconds>(t.time_since_epoch());
    auto s = std::chrono::floor<seconds>(ns);
    auto frac = static_cast<long>((ns - s).count());
    std::tm tm = utc_tm(static_cast<std::time_t>(s.count()));
    char fraction[16] = "";
    // Tries the coarsest unit first, so the shortest form wins: 120,000,000 ns prints ".120",
    // 5,000 ns ".000005" and 1,500 ns ".000001500". A whole second matches no branch and leaves
    // the fraction empty.
    if (frac % 1'000'000 == 0 && frac != 0)
        std::snprintf(fraction, sizeof fraction, ".%03ld", frac / 1'000'000);
    else if (frac % 1'000 == 0 && frac != 0)
        std::snprintf(fraction, sizeof fraction, ".%06ld", frac / 1'000);
    else if (frac != 0)
        std::snprintf(fraction, sizeof fraction, ".%09ld", frac);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, suffix == UtcSuffix::Z ? "Z" : "+00:00");
    return buf;
}

namespace {

Result<WallTime> parse_rfc3339_digits(std::string_view text, std::size_t fraction_digits) {
    auto fail = [&](std::string_view why) {
        return error("invalid RFC 3339 time \"" + std::string(text.substr(0, 64)) + "\": " + std::string(why));
    };
    int year, month, day, hour, minute, second;
    // The order matters: the size test comes before the first direct index, after which positions
    // up to 18 can be read without further checks.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return fail("expected YYYY-MM-DDTHH:MM:SS");

    std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))};
    // Catches what the digit checks let through, such as month 13 or February 30.
    if (!date.ok()) return fail("no such date");
    // Second 60 is refused too, so a leap second does not parse.
    if (hour > 23 || minute > 59 || second > 59) return fail("no such time of day");

    std::size_t at = 19;
    std::int64_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits beyond the kept ones are read but not added, which also keeps a long fraction
            // from overflowing.
            if (at - start < fraction_digits) fraction = fraction * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start) return fail("empty fraction");
        // Scales a short fraction to the full unit: with three digits kept, ".5" is read as 5 and
        // becomes 500.
        for (std::size_t k = at - start; k < fraction_digits; ++k) fraction *= 10;
    }

    std::int64_t offset_secs = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        // The length is tested before the colon is read; the two digits() calls check their own
        // bounds.
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, om))
            return fail("bad offset");
        if (oh > 23 || om > 59) return fail("bad offset");
        offset_secs = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
        // Sign, two digits, colon, two digits.
        at += 6;
    } else {
        return fail("missing zone (Z or +HH:MM)");
    }
    if (at != text.size()) return fail("trailing characters");

    std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // The offset is subtracted because local time runs ahead of UTC by that much: 19:00 at +01:00
    // is 18:00 UTC.
    std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
    // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    // kLimit is one second short of the clock's last whole second, so adding a fraction below
    // cannot overflow.
    if (secs > kLimit || secs < -kLimit) return fail("out of range");
    // `fraction` counts milliseconds when three digits are kept and nanoseconds when nine are. It
    // is added for times before 1970 as well, so dropped digits move the result toward the past
    // there too.
    auto sub = fraction_digits == 3 ? std::chrono::nanoseconds(fraction * 1'000'000) : std::chrono::nanoseconds(fraction);
    return WallTime(std::chrono::duration_cast<WallTime::duration>(seconds(secs) + sub));
}

} // namespace

Result<WallTime> parse_rfc3339(std::string_view text) { return parse_rfc3339_digits(text, 3); }
Result<WallTime> parse_rfc3339_exact(std::string_view text) { return parse_rfc3339_digits(text, 9); }

std::int64_t millis_since_epoch(WallTime t) {
    return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}

WallTime from_millis_since_epoch(std::int64_t millis) {
    // Out-of-range counts saturate instead of overflowing the clock.
    constexpr std::int64_t kLimit =
        std::chrono::duration_cast<milliseconds>(WallTime::duration::max()).count() - 1;
    if (millis > kLimit) millis = kLimit;
    if (millis < -kLimit) millis = -kLimit;
    return WallTime(std::chrono::duration_cast<WallTime::duration>(milliseconds(millis)));
}

} // namespace pm
