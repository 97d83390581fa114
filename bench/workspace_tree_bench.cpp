// The workspace tree and the fuzzy search over a generated tree of 100,000 files, against the
// limit a plain walk sets: `find` over the same tree, and a substring scan of every name. The
// commands stop where the front end stops looking (the tree at 10,000 nodes, the search after
// 50,000 entries), so compare them per entry seen, not per tree.
#include "support/temp_home.hpp"
#include "workspace_files/search.hpp"
#include "workspace_files/tree.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pm::workspace_files;

namespace {

std::unique_ptr<pm::test::TempHome> g_home;
fs::path g_root;

// 100 folders x 10 subfolders x 100 files = 100,000 files, three levels deep.
const fs::path& tree_root() {
    if (!g_root.empty()) return g_root;
    g_home = std::make_unique<pm::test::TempHome>();
    g_root = g_home->path() / "ws";
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "render", "config", "widget", "parser"};
    for (int a = 0; a < 100; ++a) {
        for (int b = 0; b < 10; ++b) {
            fs::path dir = g_root / ("module_" + std::to_string(a)) / (std::string(words[b % 8]) + std::to_string(b));
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f) {
                fs::path file = dir / (std::string(words[(a + f) % 8]) + "_" + std::to_string(f) + "Item.cpp");
                int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    return g_root;
}

void BM_BuildTree(benchmark::State& state) {
    const auto& root = tree_root();
    for (auto _ : state) benchmark::DoNotOptimize(build_tree(root));
}

void BM_FuzzySearch(benchmark::State& state) {
    const auto& root = tree_root();
    for (auto _ : state) benchmark::DoNotOptimize(walk_and_match(root, "rndItm"));
}

// The floor for walking: every entry's name with a substring test, no scoring.
void BM_SubstringScan(benchmark::State& state) {
    const auto& root = tree_root();
    for (auto _ : state) {
        std::size_t hits = 0;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.path().filename().string().find("render") != std::string::npos) ++hits;
        }
        benchmark::DoNotOptimize(hits);
    }
}

void BM_FindCommand(benchmark::State& state) {
    const auto& root = tree_root();
    const std::string command = "find '" + root.string() + "' -name '*render*' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
}

} // namespace

BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FuzzySearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubstringScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindCommand)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_home.reset();
    return 0;
}
