// Reading the agents of a config.json with 50 agents of 4 channels each (read, repair checks,
// typed records, projects.json workspaces) against nlohmann parsing the same file alone. The
// ratio says what the typed reading costs on top of the parse it cannot avoid.
#include "im/model/config_store.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

// Builds 50 agents with 4 channels each, 200 channels in all, and returns them as indented text.
// The ids come from the two loop counters, so agent 3's second channel is "ch-3-1" and no id
// repeats; `c % 2` makes every other channel "feishu". providerEnvJson is a string that itself
// holds JSON, so parsing the outer document leaves its content as plain text.
std::string bench_config() {
    pm::Json agents = pm::Json::array();
    for (int a = 0; a < 50; ++a) {
        pm::Json channels = pm::Json::array();
        for (int c = 0; c < 4; ++c)
            channels.push_back({{"id", "ch-" + std::to_string(a) + "-" + std::to_string(c)},
                                {"type", c % 2 ? "feishu" : "telegram"},
                                {"name", "Channel"},
                                {"enabled", true},
                                {"botToken", "123456:abcdefghijklmnop"},
                                {"allowedUsers", {"u1", "u2", "u3"}},
                                {"groupPermissions", pm::Json::array({{{"groupId", "g"}, {"groupName", "Team"},
                                                                        {"platform", "telegram"}, {"status", "approved"},
                                                                        {"discoveredAt", "2026-01-01T00:00:00+00:00"}}})},
                                {"overrides", {{"model", "m"}, {"permissionMode", "auto"}}}});
        agents.push_back({{"id", "agent-" + std::to_string(a)},
                          {"name", "Agent"},
                          {"enabled", true},
                          {"workspacePath", "/ws/" + std::to_string(a)},
                          {"providerId", "deepseek"},
                          {"providerEnvJson", R"({"apiKey":"k","baseUrl":"u"})"},
                          {"heartbeat", {{"intervalMinutes", 60}}},
                          {"memoryAutoUpdate", {{"enabled", true}}},
                          {"channels", channels}});
    }
    return pm::Json{{"agents", agents}, {"theme", "dark"}}.dump(2);
}

// Both timings run in every iteration and are summed separately, so slow moments of the machine
// tend to fall on both sides alike.
void BM_ReadAgentConfigsFromDisk(benchmark::State& state) {
    pm::test::TempHome home;
    std::filesystem::create_directories(home.data_dir());
    const std::string text = bench_config();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(home.data_dir() / "config.json") << text;
    // "agent-3" is one of the ids bench_config() generates, so the entry refers to an agent that
    // exists.
    std::ofstream(home.data_dir() / "projects.json") << R"([{"agentId":"agent-3","path":"/p/3"}])";
    double read_s = 0, parse_s = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        auto agents = pm::im::read_agent_configs_from_disk(home.data_dir());
        auto b = Clock::now();
        // Parses the copy already in memory, so this side of the comparison includes no file
        // access.
        auto parsed = pm::Json::parse(text);
        auto c = Clock::now();
        if (agents.size() != 50) state.SkipWithError("expected 50 agents");
        // Keeps the compiler from discarding the parse, whose result is otherwise unused.
        benchmark::DoNotOptimize(parsed);
        read_s += std::chrono::duration<double>(b - a).count();
        parse_s += std::chrono::duration<double>(c - b).count();
        // Only the typed read is reported as the benchmark's time; the parse shows up solely in
        // the counter below.
        state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    }
    // A ratio of totals, not a mean of per-iteration ratios: 60 ms of reading against 20 ms of
    // parsing gives 3.
    state.counters["ratio_vs_parse_alone"] = read_s / parse_s;
}
BENCHMARK(BM_ReadAgentConfigsFromDisk)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
