// Sending a 50 MiB file into a chat through a plugin channel (POST /api/im/send-media: the file
// read, the bridge adapter's Base64 body posted to the bridge process) against posting the same
// Base64 body to the bridge from a bare loopback client. Each run reports the process's peak
// memory above its resident size at the start, as a multiple of the file ("peak_x_file"). The bare
// post runs first; the send then reports its median time as a multiple of the bare one's
// ("time_x_limit", the goal being at most 1.5) beside both medians.
#include "fakes/plugin_bridge_standin.hpp"
#include "im/plugin_bridge/bridge_adapter.hpp"
#include "im/model/running.hpp"
#include "im/router/channel_parts.hpp"
#include "im/router/health.hpp"
#include "management_api/server.hpp"
#include "net/loopback_client.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace rt = pm::runtime;
namespace im = pm::im;
namespace mgmt = pm::management_api;

namespace {

constexpr std::size_t kFileBytes = 50u << 20;

template <class T>
T run(rt::awaitable<T> task) {
    std::optional<T> out;
    rt::block_on([](rt::awaitable<T> t, std::optional<T>* o) -> rt::awaitable<void> { o->emplace(co_await std::move(t)); }(
        std::move(task), &out));
    return std::move(*out);
}

// A running plugin channel: its router and health real, its adapter the bridge's HTTP client.
class BridgeChannel final : public im::ChannelParts {
public:
    BridgeChannel(const fs::path& dir, std::shared_ptr<im::AnyAdapter> adapter)
        : ChannelParts(std::make_shared<im::HealthManager>(dir / "state.json"),
                       std::make_shared<im::SharedSessionRouter>(im::SessionRouter(dir)),
                       std::make_shared<im::ConsumerMap>()),
          adapter_(std::move(adapter)) {}
    std::shared_ptr<im::AnyAdapter> chat_adapter() const override { return adapter_; }

private:
    std::shared_ptr<im::AnyAdapter> adapter_;
};

std::uint64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
    return 0;
}

// Resets the peak to the current resident size; the peak since then, above the size now.
struct PeakMemory {
    std::uint64_t start_kib = 0;
    void reset() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start_kib = status_kib("VmRSS");
    }
    double above_start_bytes() const { return double(status_kib("VmHWM") - std::min(status_kib("VmHWM"), start_kib)) * 1024.0; }
};

struct World {
    pm::test::TempHome home;
    std::unique_ptr<pm::fakes::StandinPluginBridge> bridge;
    std::shared_ptr<mgmt::ManagementServer> server;
    std::uint16_t port = 0;
    fs::path file;
    std::string base64_body;

    World() {
        file = home.path() / "big.zip";
        {
            std::mt19937_64 gen(7);
            std::string bytes(kFileBytes, '\0');
            for (auto& c : bytes) c = static_cast<char>(gen());
            std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            pm::Json body{{"chatId", "c1"},          {"type", "file"}, {"filename", "big.zip"},
                          {"mimeType", "application/zip"}, {"data", pm::base64_encode(bytes)}, {"caption", nullptr}};
            base64_body = body.dump();
        }
        pm::fakes::StandinBridgeOptions options;
        options.bot_id = "bench-bot";
        bridge = std::make_unique<pm::fakes::StandinPluginBridge>(options);

        mgmt::ManagementServices services;
        services.dirs = home.dirs();
        server = std::make_shared<mgmt::ManagementServer>(std::move(services));
        auto bots = std::make_shared<im::ImBotState>();
        auto adapter = std::make_shared<im::AnyAdapter>(
            im::AnyAdapter::Bridge(std::make_shared<im::plugin_bridge::HttpBridgeAdapter>("bench-bot", bridge->port())));
        fs::create_directories(home.path() / "channel");
        bots->bots["bench-bot"] = std::make_shared<BridgeChannel>(home.path() / "channel", adapter);
        server->set_im_bots_state(bots);
        auto bound = server->start_management_api();
        if (!bound) throw std::runtime_error(bound.error());
        port = *bound;
    }
};

double median_of(std::vector<double> ms) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

// Posts the body once per iteration; sets the median time and the peak memory above the start,
// as a multiple of the file, and returns the median in milliseconds.
template <class Accepted>
double time_posts(benchmark::State& state, std::uint16_t port, const char* path, const std::string& body,
                  Accepted accepted) {
    pm::net::LoopbackClient client;
    PeakMemory peak;
    std::vector<double> ms;
    double worst = 0;
    for (auto _ : state) {
        peak.reset();
        const auto start = std::chrono::steady_clock::now();
        auto reply = run(client.post(port, path, "application/json", body, std::chrono::seconds(120)));
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!reply || !accepted(*reply)) state.SkipWithError(reply ? reply->body.c_str() : reply.error().c_str());
        worst = std::max(worst, peak.above_start_bytes());
    }
    const double median = median_of(std::move(ms));
    state.counters["median_ms"] = median;
    state.counters["peak_x_file"] = worst / double(kFileBytes);
    return median;
}

double bare_median_ms = 0;  // set by the bare post, which runs first

World& world() {
    static World w;
    return w;
}

void BM_BareBase64PostToBridge(benchmark::State& state) {
    auto& w = world();
    bare_median_ms = time_posts(state, w.bridge->port(), "/send-media", w.base64_body,
                                [](const pm::net::LoopbackResponse& r) { return r.status == 200; });
}

void BM_SendMediaThroughPluginChannel(benchmark::State& state) {
    auto& w = world();
    const pm::Json ask{{"botId", "bench-bot"}, {"chatId", "c1"}, {"platform", "openclaw:bench"}, {"filePath", w.file.string()}};
    const double median = time_posts(state, w.port, "/api/im/send-media", ask.dump(), [](const pm::net::LoopbackResponse& r) {
        return r.status == 200 && r.body.find("\"ok\":true") != std::string::npos;
    });
    if (bare_median_ms > 0) state.counters["time_x_limit"] = median / bare_median_ms;
}

BENCHMARK(BM_BareBase64PostToBridge)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SendMediaThroughPluginChannel)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
