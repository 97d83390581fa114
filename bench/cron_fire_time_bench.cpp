// The cost of one cron fire time against its floor: one local_time_to_utc in the same zone (the
// zone lookup every fire time needs). The evaluator searches field by field, so even a rare
// match (29 February, a fixed weekday in a fixed month) stays within a small multiple of it.
// Prints the ratio per expression.
#include "cron_task/schedule.hpp"
#include "pm/time_text.hpp"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using namespace pm::cron_task;
using Clock = std::chrono::steady_clock;

struct FireCase {
    const char* expression;
    const char* zone;
};
constexpr FireCase kCases[] = {
    {"*/15 * * * *", "UTC"},
    {"0 9 * * 1-5", "Asia/Shanghai"},
    {"30 2 * * *", "America/New_York"},
    {"0 0 29 2 *", "Europe/Berlin"},
    {"0 0 8 13 * 6 *", "Europe/Berlin"},
    {"0 0 0 1 JAN MON *", "UTC"},
};

void BM_NextCronFireTime(benchmark::State& state) {
    const auto& c = kCases[state.range(0)];
    const std::optional<std::string> zone_name = std::string(c.zone);
    const auto zone = *TimeZone::find(c.zone);
    Instant now = *pm::parse_rfc3339_exact("2025-03-01T10:17:33.250Z");
    double fire_s = 0, local_s = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        auto fire = next_cron_fire_time_at(c.expression, zone_name, now);
        auto b = Clock::now();
        auto local = local_time_to_utc(zone, local_day_of(zone, now), 600);
        auto d = Clock::now();
        benchmark::DoNotOptimize(fire);
        benchmark::DoNotOptimize(local);
        fire_s += std::chrono::duration<double>(b - a).count();
        local_s += std::chrono::duration<double>(d - b).count();
        state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    }
    state.SetLabel(std::string(c.expression) + " @ " + c.zone);
    state.counters["ratio_vs_local_time_to_utc"] = fire_s / local_s;
}
BENCHMARK(BM_NextCronFireTime)->DenseRange(0, 5)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
