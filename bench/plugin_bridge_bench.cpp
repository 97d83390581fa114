// The plugin bridge's two hot paths: reply-stream chunks through the bridge adapter against the
// same POSTs from a bare loopback client (both to the test-mode bridge), and the peak memory of
// the inbound route for a 45 MiB message of attachments pushed by the bridge itself.
#include "fakes/plugin_bridge_standin.hpp"
#include "im/adapter/adapter.hpp"
#include "im/adapter/inbox.hpp"
#include "im/plugin_bridge/bridge_adapter.hpp"
#include "im/plugin_bridge/service.hpp"
#include "management_api/server.hpp"
#include "net/loopback_client.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace rt = pm::runtime;
namespace bridge = pm::im::plugin_bridge;

namespace {

constexpr int kChunks = 1000;

// The stand-in bridge both stream benchmarks post to; each benchmark starts its own and stops it.
std::unique_ptr<pm::fakes::StandinPluginBridge> start_bridge() {
    pm::fakes::StandinBridgeOptions options;
    options.bot_id = "bench";
    return std::make_unique<pm::fakes::StandinPluginBridge>(options);
}

std::string chunk_text(int i) { return "partial reply text, chunk " + std::to_string(i) + " of the streamed answer"; }

void BM_StreamChunksThroughAdapter(benchmark::State& state) {
    auto b = start_bridge();
    auto adapter = std::make_shared<bridge::HttpBridgeAdapter>("bench", b->port());
    pm::im::AnyAdapter any(std::static_pointer_cast<pm::im::BridgeAdapter>(adapter));
    for (auto _ : state) {
        rt::block_on([](pm::im::AnyAdapter& a) -> rt::awaitable<void> {
            for (int i = 0; i < kChunks; ++i) {
                auto r = co_await a.update_reply_stream("s1", chunk_text(i), static_cast<std::uint32_t>(i), false);
                if (!r) throw std::runtime_error(r.error());
            }
        }(any));
    }
    state.SetItemsProcessed(state.iterations() * kChunks);
}

void BM_StreamChunksBareClient(benchmark::State& state) {
    auto b = start_bridge();
    const auto port = b->port();
    for (auto _ : state) {
        rt::block_on([](std::uint16_t port) -> rt::awaitable<void> {
            pm::net::LoopbackClient client;
            for (int i = 0; i < kChunks; ++i) {
                pm::Json body{{"streamId", "s1"}, {"content", chunk_text(i)}, {"sequence", i}, {"isThinking", false}};
                auto r = co_await client.request(port, "POST", "/stream-chunk", {{"Content-Type", "application/json"}},
                                                 body.dump(), std::chrono::seconds(30));
                if (!r || r->status != 200) throw std::runtime_error("bare POST failed");
            }
        }(port));
    }
    state.SetItemsProcessed(state.iterations() * kChunks);
}

// VmRSS or VmHWM of /proc/self/status, in KiB.
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return 0;
}

// Resets the process's peak resident size (VmHWM) to its current size.
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// One 45 MiB message (three attachments of 15 MiB of Base64 each, under the server's 50 MiB body
// limit) pushed by the bridge to a real management server in this process; the growth of the peak resident size from just before
// the push, against the body's size. The body is built as text and handed to the client without
// a copy, so the growth is the route's (and the queued message's) alone.
void BM_InboundRoutePeakMemory(benchmark::State& state) {
    pm::test::TempHome home;
    auto plugin = std::make_shared<bridge::PluginBridgeState>(bridge::plugins_root(home.data_dir()));
    pm::management_api::ManagementServices services;
    services.plugin_bridge = plugin;
    auto server = std::make_shared<pm::management_api::ManagementServer>(std::move(services));
    auto port = server->start_management_api();
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    pm::fakes::StandinBridgeOptions options;
    options.bot_id = "big";
    options.management_port = *port;
    pm::fakes::StandinPluginBridge b(options);
    auto queue = std::make_shared<rt::Channel<pm::im::ImMessage>>(4);
    rt::block_on(plugin->senders->register_bridge_sender("big", {"chatx", std::make_shared<pm::im::ChannelInbox>(queue), b.pid()}));

    const std::size_t raw = (15u << 20) / 4 * 3;  // 15 MiB once encoded
    double ratio = 0, body_mib = 0;
    for (auto _ : state) {
        std::string body;
        {
            const std::string data = pm::base64_encode(std::string(raw, 'x'));
            body.reserve(3 * data.size() + 512);
            body = R"({"pluginId":"chatx","senderId":"u","text":"files","chatType":"direct","chatId":"c","attachments":[)";
            for (int i = 0; i < 3; ++i) {
                if (i) body += ',';
                body += R"({"fileName":"f)" + std::to_string(i) +
                        R"(.bin","mimeType":"application/octet-stream","attachmentType":"file","data":")";
                body += data;
                body += R"("})";
            }
            body += "]}";
        }
        body_mib = static_cast<double>(body.size()) / (1 << 20);
        if (!reset_peak_rss()) {
            state.SkipWithError("cannot reset the peak resident size");
            return;
        }
        const long before = status_kib("VmRSS:");
        auto pushed = b.inbound_text(std::move(body));
        const long peak = status_kib("VmHWM:");
        if (pushed.value("status", 0) != 200) {
            state.SkipWithError(pushed.dump().c_str());
            return;
        }
        ratio = static_cast<double>(peak - before) / 1024.0 / body_mib;
        (void)queue->try_recv();
    }
    state.counters["body_MiB"] = body_mib;
    state.counters["peak_growth_x_body"] = ratio;
    server->stop();
}

} // namespace

BENCHMARK(BM_StreamChunksThroughAdapter)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StreamChunksBareClient)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InboundRoutePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
