#include "pm/time_arithmetic.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace pm {
namespace {

using namespace std::chrono;
using Wall = system_clock::time_point;

// A count of minutes as large as a user may give (32 bits) is 8,000 years: past the 292 years
// that 64 bits of nanoseconds reach, in its conversion already.
TEST(TimeArithmetic, ShiftedStaysInsideTheClockOrIsNone) {
    const Wall now = Wall(seconds(1'765'000'000));  // December 2025
    const minutes longest(std::uint32_t(4294967295u));
    EXPECT_EQ(shifted(now, longest), std::nullopt);
    EXPECT_EQ(shifted(now, -longest), std::nullopt);
    EXPECT_EQ(shifted(now, hours(std::uint32_t(4294967295u))), std::nullopt);
    EXPECT_EQ(shifted(now, minutes(5)), now + minutes(5));
    EXPECT_EQ(shifted(now, -hours(24)), now - hours(24));

    // The clock's own ends are reached, never crossed.
    const Wall last = Wall::max();
    EXPECT_EQ(shifted(last - nanoseconds(1), nanoseconds(1)), last);
    EXPECT_EQ(shifted(last, nanoseconds(1)), std::nullopt);
    EXPECT_EQ(shifted(Wall::min(), nanoseconds(-1)), std::nullopt);
    // 100 years from now fits; 300 do not.
    EXPECT_TRUE(shifted(now, minutes(52'560'000)).has_value());
    EXPECT_EQ(shifted(now, hours(24 * 365 * 300)), std::nullopt);

    EXPECT_EQ(shifted_saturating(now, longest), Wall::max());
    EXPECT_EQ(shifted_saturating(now, -hours(std::uint32_t(4294967295u))), Wall::min());
    const auto steady = steady_clock::now();
    EXPECT_EQ(shifted_saturating(steady, longest), steady_clock::time_point::max());
    EXPECT_EQ(shifted_saturating(steady, minutes(240)), steady + minutes(240));
}

} // namespace
} // namespace pm
