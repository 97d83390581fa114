/*
 * Converts between instants and wall-clock seconds for a zone looked up by name or for UTC. A null
 * zone pointer stands for UTC, so both conversions test it before asking the database. Coming back
 * from local time can give none, one or two instants.
 */
#include "cron_task/zones.hpp"

#include <date/tz.h>

#include <string>

namespace pm::cron_task {

std::optional<TimeZone> TimeZone::find(std::string_view name) {
    try {
        // The database matches names exactly; locate_zone throws for an unknown one.
        const date::time_zone* zone = date::locate_zone(std::string(name));
        // A null pointer kept here would turn into UTC.
        if (!zone) return std::nullopt;
        return TimeZone(zone);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TimeZone TimeZone::utc() { return TimeZone(nullptr); }

LocalSeconds TimeZone::to_local(std::chrono::system_clock::time_point t) const {
    // Floor rounds down before 1970 too: half a second before the epoch gives -1, not 0.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    if (!zone_) return secs.time_since_epoch().count();
    auto info = static_cast<const date::time_zone*>(zone_)->get_info(date::sys_seconds{secs.time_since_epoch()});
    return (secs.time_since_epoch() + info.offset).count();
}

TimeZone::Instants TimeZone::from_local(LocalSeconds local) const {
    Instants out;
    if (!zone_) {
        out.count = 1;
        out.first = std::chrono::sys_seconds{std::chrono::seconds(local)};
        return out;
    }
    auto info = static_cast<const date::time_zone*>(zone_)->get_info(date::local_seconds{std::chrono::seconds(local)});
    switch (info.result) {
    case date::local_info::unique:
        out.count = 1;
        out.first = std::chrono::sys_seconds{std::chrono::seconds(local) - info.first.offset};
        break;
    // A repeated hour: with offsets of +2 h and then +1 h, local 02:30 gives 00:30 UTC first and
    // 01:30 UTC second.
    case date::local_info::ambiguous:
        out.count = 2;
        out.first = std::chrono::sys_seconds{std::chrono::seconds(local) - info.first.offset};
        out.second = std::chrono::sys_seconds{std::chrono::seconds(local) - info.second.offset};
        break;
    // A skipped time keeps count at 0, so callers must check count before reading first.
    default: break;
    }
    return out;
}

} // namespace pm::cron_task
