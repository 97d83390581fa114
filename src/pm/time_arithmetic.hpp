// pm/time_arithmetic.hpp: a time point moved by a duration that may come from a user (an interval,
// a period), without overflow. The clocks count nanoseconds in 64 bits (about 292 years either side
// of their epoch), and even the conversion of a large count of minutes to nanoseconds overflows.
#pragma once
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <ratio>

namespace pm {

// `t` moved by `d`; none when the result lies past the clock's range.
template <class Clock, class Duration, std::integral Rep, class Period>
std::optional<std::chrono::time_point<Clock, Duration>> shifted(std::chrono::time_point<Clock, Duration> t,
                                                                std::chrono::duration<Rep, Period> d) {
    using Ticks = typename Duration::rep;
    using Ratio = std::ratio_divide<Period, typename Duration::period>;
    static_assert(std::integral<Ticks>, "a clock counting whole ticks");
    // 128 bits hold any 64-bit count of hours in nanoseconds, and the sum.
    const __int128 moved = __int128(d.count()) * Ratio::num / Ratio::den;
    const __int128 sum = __int128(t.time_since_epoch().count()) + moved;
    if (sum > __int128(std::numeric_limits<Ticks>::max()) || sum < __int128(std::numeric_limits<Ticks>::min()))
        return std::nullopt;
    return std::chrono::time_point<Clock, Duration>(Duration(static_cast<Ticks>(sum)));
}

// The same, held at the clock's first or last instant instead of leaving its range: for a deadline
// or a cutoff, where "never" and "always" are the clock's ends.
template <class Clock, class Duration, std::integral Rep, class Period>
std::chrono::time_point<Clock, Duration> shifted_saturating(std::chrono::time_point<Clock, Duration> t,
                                                            std::chrono::duration<Rep, Period> d) {
    using Point = std::chrono::time_point<Clock, Duration>;
    if (auto moved = shifted(t, d)) return *moved;
    return d.count() < 0 ? Point::min() : Point::max();
}

} // namespace pm
