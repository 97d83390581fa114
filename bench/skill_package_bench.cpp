// Packing a skill folder of 400 files and 40 MiB in all (text-like content that compresses about
// as source files do), beside `zip -6 -X -r -q` of the same folder, measured side by side in
// alternating runs (medians). The figure to hold: packing costs at most 1.5 times the zip tool.
#include "pm/json.hpp"
#include "space/skills/skills.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double skill_bench_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// 400 files of about 100 KiB: words from a small vocabulary with random numbers between them.
void make_skill_folder(const fs::path& folder) {
    std::mt19937 rng(42);
    const char* words[] = {"skill", "deploy", "server", "function", "return", "value", "config", "agent",
                           "workspace", "review", "error", "request", "module", "update", "branch", "release"};
    fs::create_directories(folder / "docs");
    std::ofstream(folder / "SKILL.md") << "---\nname: bench\ndescription: a large skill\n---\n# Bench\n";
    const std::size_t per_file = 40ull * 1024 * 1024 / 399;
    for (int i = 0; i < 399; ++i) {
        std::string text;
        text.reserve(per_file + 64);
        while (text.size() < per_file) {
            text += words[rng() % 16];
            text += ' ';
            text += std::to_string(rng() % 100000);
            text += (rng() % 12 == 0) ? '\n' : ' ';
        }
        text.resize(per_file);
        std::ofstream(folder / (i % 2 ? "docs" : "") / ("f" + std::to_string(i) + ".md"), std::ios::binary) << text;
    }
}

void BM_SkillPackageVersusZip(benchmark::State& state) {
    pm::test::TempHome home;
    auto folder = home.path() / "bench-skill";
    make_skill_folder(folder);
    auto archive = home.path() / "tool.zip";
    const std::string command = "cd '" + folder.string() + "' && zip -6 -X -r -q '" + archive.string() + "' .";
    std::vector<double> ours, tool;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto package = pm::space::build_skill_upload_package(folder);
        ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!package) {
            state.SkipWithError(package.error().c_str());
            return;
        }
        bytes = package->bytes.size();
        fs::remove(archive);
        start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("zip failed");
            return;
        }
        tool.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    double ratio = skill_bench_median(ours) / skill_bench_median(tool);
    state.counters["ours_ms"] = skill_bench_median(ours) * 1000;
    state.counters["zip_ms"] = skill_bench_median(tool) * 1000;
    state.counters["ratio"] = ratio;
    state.counters["package_MiB"] = static_cast<double>(bytes) / (1024 * 1024);
    std::printf("skill package: %.1f ms, zip -6: %.1f ms, ratio %.2f (limit 1.50)\n", skill_bench_median(ours) * 1000,
                skill_bench_median(tool) * 1000, ratio);
}
BENCHMARK(BM_SkillPackageVersusZip)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
