// pm/time_text.hpp: time points as text. Callers pass the time (runtime::wall_now()), so tests can fix it.
// Local forms use the process time zone (TZ); all functions are thread-safe.
#pragma once
#include "pm/result.hpp"
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm {

using WallTime = std::chrono::system_clock::time_point;

std::string local_time_text(WallTime t);  // "2026-12-16 19:00:00.123" (local, no zone, 23 characters)
std::string local_date_text(WallTime t);  // "2026-12-16" (local)
std::string rfc3339_utc(WallTime t);      // "2026-12-16T18:00:00.123Z"
std::string rfc3339_local(WallTime t);    // "2026-12-16T19:00:00.123+01:00"
// `t`'s whole seconds through strftime's `format` (up to 31 characters of result), in UTC or the
// local zone: utc_strftime(t, "%Y%m%d_%H%M%S") -> "20261216_180000".
std::string utc_strftime(WallTime t, const char* format);
std::string local_strftime(WallTime t, const char* format);

// Stored records write UTC with seconds always present and a fraction only when the instant has one:
// 3, 6 or 9 digits, the fewest that show every non-zero digit. The suffix is "Z" or "+00:00".
enum class UtcSuffix { Z, PlusZero };
std::string rfc3339_utc_exact(WallTime t, UtcSuffix suffix);

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|z|+HH:MM|-HH:MM)"; 't' or ' ' may stand for 'T'.
// The fraction may have any number of digits; beyond milliseconds it is truncated toward the past.
Result<WallTime> parse_rfc3339(std::string_view text);
// The same forms, keeping up to nanoseconds (digits beyond the ninth are truncated).
Result<WallTime> parse_rfc3339_exact(std::string_view text);

std::int64_t millis_since_epoch(WallTime t); // floor, also before 1970
WallTime from_millis_since_epoch(std::int64_t millis);

} // namespace pm
