// The caller's cost of a log line: a writer's write with its thread draining, against writing the
// same rendered line with plain buffered stdio. Prints the ratio of the two rates at the end.
#include "core/logger.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace pm::core;

namespace {

const std::string kMessage = "[sidecar] action=health_check session=3f2a9c port=41234 status=ok elapsed=12ms";

std::unique_ptr<pm::test::TempHome> g_home;
std::unique_ptr<LogWriter> g_writer;

// Threads meet at the start and the end of the timed loop, so thread 0 sets up and tears down.
void BM_UnifiedLog(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_home = std::make_unique<pm::test::TempHome>();
        g_writer = std::make_unique<LogWriter>(day_file_output(g_home->data_dir() / "logs"));
    }
    for (auto _ : state) g_writer->write(create_log_entry(LogLevel::Info, kMessage));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_writer->flush();
        // Lines shed because callers outran the disk: logging never waits for the writer.
        state.counters["dropped"] = static_cast<double>(g_writer->dropped());
        g_writer.reset();
        g_home.reset();
    }
}
BENCHMARK(BM_UnifiedLog)->Threads(1)->Threads(4)->UseRealTime();

void BM_PlainBufferedWrite(benchmark::State& state) {
    pm::test::TempHome home;
    std::string path = (home.path() / "plain.log").string();
    std::FILE* f = std::fopen(path.c_str(), "a");
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    for (auto _ : state) {
        // The same work a caller of unified_log pays for: stamping and rendering the line.
        auto entry = create_log_entry(LogLevel::Info, kMessage);
        std::string line = render_log_line(entry);
        std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainBufferedWrite)->UseRealTime();

// Keeps the console output and remembers each run's rate for the ratio.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double plain = 0;
    for (auto& [name, rate] : reporter.rates) {
        if (name.starts_with("BM_PlainBufferedWrite")) plain = rate;
    }
    for (auto& [name, rate] : reporter.rates) {
        if (name.starts_with("BM_UnifiedLog") && plain > 0) {
            std::printf("%s: %.0f lines/s, %.2fx plain buffered I/O (%.0f lines/s)\n", name.c_str(), rate,
                        rate / plain, plain);
        }
    }
    benchmark::Shutdown();
    return 0;
}
