// What an outbound client's proxy costs when config.json is unchanged (the setting kept from the
// last read: one stat of the file) against the same call when the file changed before each one
// (a read and parse of the whole file, as every call cost before the setting was kept). The file
// holds 50 agents of 4 channels each beside `proxySettings`, as a used settings file does. The
// counters are the settings file door's own count of its stats and opens, per call.
#include "bridges/proxy_config.hpp"
#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

std::string bench_config() {
    pm::Json agents = pm::Json::array();
    for (int a = 0; a < 50; ++a) {
        pm::Json channels = pm::Json::array();
        for (int c = 0; c < 4; ++c)
            channels.push_back({{"id", "ch-" + std::to_string(a) + "-" + std::to_string(c)},
                                {"type", c % 2 ? "feishu" : "telegram"},
                                {"enabled", true},
                                {"botToken", "123456:abcdefghijklmnop"},
                                {"allowedUsers", {"u1", "u2", "u3"}}});
        agents.push_back({{"id", "agent-" + std::to_string(a)},
                          {"name", "Agent"},
                          {"workspacePath", "/ws/" + std::to_string(a)},
                          {"providerEnvJson", R"({"apiKey":"k","baseUrl":"u"})"},
                          {"channels", channels}});
    }
    return pm::Json{{"agents", agents},
                    {"proxySettings", {{"enabled", true}, {"protocol", "http"}, {"host", "127.0.0.1"}, {"port", 7890}}}}
        .dump(2);
}

struct BenchConfig {
    pm::test::TempHome home;
    std::filesystem::path path;
    BenchConfig() {
        // The client builders log a line per call; the bench keeps them off the terminal.
        pm::core::set_diagnostic_sink([](pm::core::LogLevel, std::string_view) {});
        std::filesystem::create_directories(home.data_dir());
        path = home.data_dir() / "config.json";
        std::ofstream(path) << bench_config();
    }
    ~BenchConfig() { pm::core::set_diagnostic_sink(nullptr); }
    std::optional<std::filesystem::path> data() const { return home.data_dir(); }
};

// The settings file's stats and opens since `before`, per call.
void count_file_calls(benchmark::State& state, const pm::core::ConfigFileCounts& before) {
    const auto after = pm::core::config_file_counts();
    const double calls = static_cast<double>(state.iterations());
    state.counters["stats_per_call"] = static_cast<double>(after.stats - before.stats) / calls;
    state.counters["opens_per_call"] = static_cast<double>(after.opens - before.opens) / calls;
}

void BM_ClientProxyUnchangedConfig(benchmark::State& state) {
    BenchConfig config;
    // A read taken within 2 s of the file's last change is not kept: wait until it is older.
    while (!pm::core::stat_config_file(config.path).value().settled)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)pm::bridges::general_client_proxy(config.data());
    const auto before = pm::core::config_file_counts();
    for (auto _ : state) {
        auto proxy = pm::bridges::general_client_proxy(config.data());
        if (!proxy || !*proxy) state.SkipWithError("no proxy");
        benchmark::DoNotOptimize(proxy);
    }
    count_file_calls(state, before);
}
BENCHMARK(BM_ClientProxyUnchangedConfig)->Unit(benchmark::kMicrosecond);

void BM_ClientProxyChangedConfig(benchmark::State& state) {
    BenchConfig config;
    std::int64_t second = 1'000'000'000;
    const auto before = pm::core::config_file_counts();
    for (auto _ : state) {
        state.PauseTiming();
        // Another modification time each call: the file counts as changed and is read again.
        timespec times[2] = {{second, 0}, {second, 0}};
        ++second;
        if (::utimensat(AT_FDCWD, config.path.c_str(), times, 0) != 0) state.SkipWithError("cannot touch the file");
        state.ResumeTiming();
        auto proxy = pm::bridges::general_client_proxy(config.data());
        if (!proxy || !*proxy) state.SkipWithError("no proxy");
        benchmark::DoNotOptimize(proxy);
    }
    count_file_calls(state, before);
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(config.path));
}
BENCHMARK(BM_ClientProxyChangedConfig)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
