// Spilling a 200 MiB proxied body to refs/ (claim, reserve and write each 64 KiB piece, sync,
// publish by hard links, metadata) against `cp` of the same bytes, with and without a sync.
#include "bridges/proxy_spill.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace rt = pm::runtime;
using Clock = std::chrono::steady_clock;

// The body is 3200 whole pieces. It must stay a multiple of kPiece: the loop that writes
// source.bin subtracts a full piece from an unsigned count, which would wrap past zero on a
// remainder.
constexpr std::size_t kBodyBytes = 200ull << 20;
constexpr std::size_t kPiece = 64 * 1024;

// The body in the pieces a sidecar response arrives in.
class RepeatedBody : public pm::bridges::BodySource {
public:
    RepeatedBody() : piece_(kPiece, 'r') {}
    // Hands out views into piece_, so the source must outlive their use. After 3200 views left_ is
    // 0 and an empty view marks the end of the body.
    rt::awaitable<pm::Result<std::string_view>> next() override {
        if (left_ == 0) co_return std::string_view{};
        const std::size_t n = std::min(left_, piece_.size());
        left_ -= n;
        co_return std::string_view(piece_.data(), n);
    }

private:
    std::string piece_;
    std::size_t left_ = kBodyBytes;
};

// Wall time of the command with the start of its shell and processes; a non-zero exit status
// throws, so a failed copy is not counted as a fast one.
double shell_seconds(const std::string& command) {
    auto began = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
    return std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_SpillVsCp(benchmark::State& state) {
    pm::test::TempHome home;
    pm::bridges::ProxySpillManager manager(home.data_dir() / "refs");
    rt::block_on([](pm::bridges::ProxySpillManager& m) -> rt::awaitable<void> {
        (void)co_await m.recover_startup_orphans();
    }(manager));
    const fs::path source = home.path() / "source.bin";
    {
        // The inner scope closes the stream, so the buffered tail is in the file before the first
        // cp reads it.
        std::ofstream out(source, std::ios::binary);
        std::string piece(kPiece, 'r');
        for (std::size_t left = kBodyBytes; left > 0; left -= piece.size()) out << piece;
    }
    double spill_total = 0, cp_total = 0, cp_sync_total = 0;
    int i = 0;
    for (auto _ : state) {
        auto began = Clock::now();
        pm::bridges::StreamedBody result;
        rt::block_on([](pm::bridges::ProxySpillManager& m, pm::bridges::StreamedBody& out) -> rt::awaitable<void> {
            RepeatedBody body;
            // The 200 MiB body lies between the first two limits, 512 MiB and 1 MiB; the check
            // after the run makes sure that it was spilled.
            pm::bridges::SpillLimits limits{512ull << 20, 1ull << 20, true, true};
            std::string type = "application/octet-stream", url = "http://127.0.0.1:31415/bench";
            out = co_await pm::bridges::stream_response_body(body, limits, std::move(type), std::move(url), m);
        }(manager, result));
        double spill = std::chrono::duration<double>(Clock::now() - began).count();
        if (result.kind != pm::bridges::StreamedBody::Kind::Spilled) {
            state.SkipWithError(result.error.c_str());
            break;
        }
        // With manual time the benchmark reports just these seconds; the two copies below go to
        // the counters alone.
        state.SetIterationTime(spill);
        spill_total += spill;
        state.PauseTiming();
        // Empties refs/ so that the next spill starts from the same state and the spilled bodies
        // do not pile up on the disk.
        fs::remove_all(home.data_dir() / "refs");
        fs::create_directories(home.data_dir() / "refs");
        const auto target = home.path() / ("copy-" + std::to_string(i++));
        cp_total += shell_seconds("cp '" + source.string() + "' '" + target.string() + "'");
        fs::remove(target);
        // The first copy is gone by now, so this cp also creates its target anew. `sync` is given
        // the one file and its time is part of the figure.
        cp_sync_total += shell_seconds("cp '" + source.string() + "' '" + target.string() + "' && sync '" +
                                       target.string() + "'");
        fs::remove(target);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    const double mib = static_cast<double>(kBodyBytes) / (1 << 20);
    state.counters["spill_MiB_per_s"] = mib * n / spill_total;
    state.counters["cp_MiB_per_s"] = mib * n / cp_total;
    state.counters["cp_sync_MiB_per_s"] = mib * n / cp_sync_total;
    // Time of cp over time of the spill: 0.25 s against 0.5 s gives 0.5, half the speed of cp.
    // Above 1 the spill is the faster one.
    state.counters["spill_vs_cp"] = cp_total / spill_total;
    state.counters["spill_vs_cp_sync"] = cp_sync_total / spill_total;
}
BENCHMARK(BM_SpillVsCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
