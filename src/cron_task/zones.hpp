// cron_task/zones.hpp: the time-zone database (the OS's tzdata) behind a small interface, so
// that one source file alone sees the library's header. Local times are counted as seconds since
// 1970-01-01 00:00 on the local wall clock.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pm::cron_task {

using LocalSeconds = std::int64_t;

class TimeZone {
public:
    // Exact, case-sensitive lookup of an IANA name (links such as "UTC" included).
    static std::optional<TimeZone> find(std::string_view name);
    static TimeZone utc();

    // The wall-clock time at the instant, seconds since the local epoch (fraction dropped).
    LocalSeconds to_local(std::chrono::system_clock::time_point t) const;

    // The instants of one local time: none (skipped by a clock change), one, or two (repeated).
    struct Instants {
        int count = 0;
        std::chrono::sys_seconds first{};
        std::chrono::sys_seconds second{};
    };
    Instants from_local(LocalSeconds local) const;

private:
    explicit TimeZone(const void* zone) : zone_(zone) {}
    const void* zone_;  // a date::time_zone, or null for UTC
};

} // namespace pm::cron_task
