// The cost of the nesting limit: parse_json (the SAX DOM builder with a depth count) against the
// library's own parse, on an IPC message of about 1 MiB and on a small one.
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <benchmark/benchmark.h>
#include <string>

namespace {

std::string message(int files) {
    pm::Json list = pm::Json::array();
    for (int i = 0; i < files; ++i)
        list.push_back({{"name", "image-" + std::to_string(i) + ".png"},
                        {"content", std::string(200, 'A')},
                        {"meta", {{"size", i * 17}, {"tags", {"a", "b", {{"deep", {1, 2.5, nullptr, true}}}}}}}});
    pm::Json call{{"id", 42}, {"cmd", "cmd_workspace_import_files_b64"},
                  {"args", {{"workspace", "/home/u/ws"}, {"files", list}}}};
    return call.dump();
}

void BM_ParseJsonLimited(benchmark::State& state) {
    const std::string text = message(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(pm::parse_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonLimited)->Arg(3)->Arg(3000);

void BM_ParseJsonLibrary(benchmark::State& state) {
    const std::string text = message(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(pm::Json::parse(text, nullptr, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonLibrary)->Arg(3)->Arg(3000);

} // namespace

BENCHMARK_MAIN();
