// One run-history append to a full (500-line) file: lock directory, one appending write, and the
// trim back to 500 lines through a flushed temporary file and a rename. Its floor is one write
// and fsync of the same line in the same folder; the ratio says what the lock and the crash-safe
// trim cost on top.
#include "core/utils/file_lock.hpp"
#include "cron_task/run_records.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace {

using namespace pm::cron_task;
using Clock = std::chrono::steady_clock;

CronRunRecord history_record(std::int64_t ts) {
    return {ts, true, 1234, std::string("Summarised 14 open issues and posted the digest."), std::nullopt};
}

std::string history_line(std::int64_t ts) { return run_record_line(history_record(ts)) + "\n"; }

void BM_RunHistoryAppend(benchmark::State& state) {
    pm::test::TempHome home;
    auto file = run_record_path(home.data_dir(), "bench-task");
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 500; ++i) out << history_line(i);
    }
    auto plain = file.parent_path() / "plain.jsonl";
    std::int64_t ts = 500;
    double append_s = 0, floor_s = 0;
    for (auto _ : state) {
        CronRunRecord record = history_record(ts);
        std::string line = history_line(ts++);
        auto a = Clock::now();
        auto appended = pm::core::utils::with_file_lock_blocking(run_record_lock_path(file), {},
                                                                  [&] { return append_run_record_locked(file, record); });
        auto b = Clock::now();
        int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::fsync(fd);
        ::close(fd);
        auto d = Clock::now();
        if (!appended) state.SkipWithError("append failed");
        append_s += std::chrono::duration<double>(b - a).count();
        floor_s += std::chrono::duration<double>(d - b).count();
        state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    }
    state.counters["ratio_vs_write_fsync"] = append_s / floor_s;
}
BENCHMARK(BM_RunHistoryAppend)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace

BENCHMARK_MAIN();
