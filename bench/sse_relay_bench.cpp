// One server-sent-event stream from http_server through loopback_client streaming to a reader
// that parses it, against a plain loopback socket copy of the same bytes in the same writes.
// Then the chat relay end to end: a real session sidecar (the stand-in runtime started by the
// supervisor) relayed by start_sse_proxy to a counting application handle, against reading the
// same /chat/stream directly: events per second and the latency the relay adds.
#include "bridges/sse_proxy.hpp"
#include "core/app_handle.hpp"
#include "pm/json.hpp"
#include "sidecar/session_lifecycle.hpp"
#include "support/temp_home.hpp"
#include "net/http_server.hpp"
#include "net/loopback_client.hpp"
#include "net/raw_socket.hpp"
#include "net/sse_parser.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace rt = pm::runtime;
namespace net = pm::net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 20000;

std::string event_bytes_named(std::string_view name) { return net::format_sse_event(name, std::string(96, 'x'), ""); }

const std::string& event_bytes() {
    static const std::string e = event_bytes_named("delta");
    return e;
}

double relay_seconds(uint16_t port) {
    long parsed = 0;
    auto began = Clock::now();
    rt::block_on([&]() -> rt::awaitable<void> {
        net::SseParser parser;
        auto done = co_await net::LoopbackClient().stream(port, "GET", "/events", {}, {}, nullptr,
                                                          [&](std::string_view chunk) {
                                                              parser.feed(chunk, [&](const net::SseEvent&) { ++parsed; });
                                                              return true;
                                                          });
        if (!done) throw std::runtime_error(done.error());
    }());
    double s = std::chrono::duration<double>(Clock::now() - began).count();
    if (parsed != kEvents) throw std::runtime_error("relay lost events");
    return s;
}

double socket_copy_seconds() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);
    auto began = Clock::now();
    std::thread writer([listener] {
        pm::test::RawSocket peer(::accept(listener, nullptr, nullptr));
        int one = 1;
        ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (int i = 0; i < kEvents; ++i) peer.send_all(event_bytes());
    });
    pm::test::RawSocket reader = pm::test::RawSocket::connect(port);
    std::size_t expected = event_bytes().size() * kEvents, got = 0;
    std::string buffer;
    while (got < expected) {
        buffer.clear();
        if (!reader.read_some(buffer, std::chrono::milliseconds(5000))) break;
        got += buffer.size();
    }
    writer.join();
    ::close(listener);
    return std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_SseRelay(benchmark::State& state) {
    net::HttpServer server;
    server.stream_route("GET", "/events", [](net::HttpRequest&, net::ResponseStream& out) -> rt::awaitable<void> {
        if (!co_await out.start_sse()) co_return;
        for (int i = 0; i < kEvents; ++i) {
            if (!co_await out.write(event_bytes())) co_return;
        }
        (void)co_await out.finish();  // a reader that left early only shortens the run
    });
    auto port = server.start();
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    double relay_total = 0, socket_total = 0;
    for (auto _ : state) {
        double relay = relay_seconds(*port);
        state.SetIterationTime(relay);
        relay_total += relay;
        socket_total += socket_copy_seconds();
    }
    double n = static_cast<double>(state.iterations()) * kEvents;
    state.counters["events_per_s"] = n / relay_total;
    state.counters["socket_events_per_s"] = n / socket_total;
    state.counters["ratio_vs_socket"] = socket_total / relay_total;
    state.SetBytesProcessed(static_cast<int64_t>(n * static_cast<double>(event_bytes().size())));
    server.stop_blocking();
}
BENCHMARK(BM_SseRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- The chat relay against the stand-in runtime ----

constexpr int kChatEvents = 20000;

// Counts relayed events and remembers when the last one arrived.
class CountingHandle : public pm::core::AppHandle {
public:
    pm::Result<void> emit_all(const std::string& event, const nlohmann::ordered_json&) override {
        if (event.rfind("sse:bench:message", 0) != 0) return pm::ok();
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
        return pm::ok();
    }
    pm::Result<void> emit_to(const std::string&, const std::string&, const nlohmann::ordered_json&) override {
        return pm::ok();
    }
    // Waits until `n` events have arrived in total.
    bool wait_for(long n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
    }
    long count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
};

struct ChatRig {
    pm::test::TempHome home;
    pm::sidecar::SharedSidecarState sidecars = pm::sidecar::create_sidecar_state();
    std::shared_ptr<pm::bridges::SseProxyState> sse = std::make_shared<pm::bridges::SseProxyState>();
    std::shared_ptr<CountingHandle> handle = std::make_shared<CountingHandle>();
    std::uint16_t port = 0;

    pm::Result<void> start() {
        ::setenv("PELLOMARIX_STANDIN_TEST", "1", 1);
        auto workspace = home.path() / "ws";
        std::filesystem::create_directories(workspace);
        pm::sidecar::EnsureRequest request;
        request.session_id = "bench-session";
        request.workspace_path = workspace.string();
        request.owner = pm::sidecar::SidecarOwner::tab("bench-tab");
        auto ensured = pm::sidecar::ensure_session_sidecar_with_runtime_identity_override(*sidecars, request);
        if (!ensured) return pm::error(ensured.error());
        port = ensured->port;
        return pm::ok();
    }
    pm::Result<void> subscribe() {
        pm::Result<void> out;
        rt::block_on([](ChatRig& rig, pm::Result<void>& result) -> rt::awaitable<void> {
            std::shared_ptr<pm::core::AppHandle> h = rig.handle;
            std::string key = "bench", hint = "bench-session", type = "tab", id = "bench-tab";
            result = co_await pm::bridges::start_sse_proxy(rig.sse, rig.sidecars, std::move(h), std::move(key),
                                                           std::move(hint), std::move(type), std::move(id));
        }(*this, out));
        return out;
    }
    // The sidecar started and the relay subscribed to it.
    pm::Result<void> open() {
        PM_TRY_VOID(start());
        return subscribe();
    }
    // Writes `bytes` to every open chat stream of the sidecar.
    void raw(std::string bytes) {
        rt::block_on([](std::uint16_t p, std::string body) -> rt::awaitable<void> {
            net::LoopbackClient client;
            std::string target = "/__test/stream/raw", type = "text/plain";
            auto r = co_await client.post(p, std::move(target), std::move(type), std::move(body),
                                          std::chrono::seconds(60));
            if (!r || r->status != 200) throw std::runtime_error("raw write failed");
        }(port, std::move(bytes)));
    }
};

std::string chat_events(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += event_bytes_named("message");
    return out;
}

// Reads /chat/stream directly, counting "message" events, until `stop` is set.
class DirectReader {
public:
    explicit DirectReader(std::uint16_t port) {
        thread_ = std::thread([this, port] {
            rt::block_on([](DirectReader& self, std::uint16_t p) -> rt::awaitable<void> {
                net::SseParser parser;
                net::Headers accept;
                accept.emplace_back("Accept", "text/event-stream");
                net::LoopbackClient::ChunkFn on_chunk = [&](std::string_view chunk) {
                    parser.feed(chunk, [&](const net::SseEvent& e) {
                        if (e.event == "message") self.count_.fetch_add(1);
                        else self.connected_ = true;
                    });
                    return !self.stop_.load();
                };
                net::LoopbackClient client;
                std::string method = "GET", target = "/chat/stream", body;
                net::LoopbackClient::HeadFn on_head;
                auto done = co_await client.stream(p, std::move(method), std::move(target), std::move(accept),
                                                   std::move(body), std::move(on_head), std::move(on_chunk));
                (void)done;
            }(*this, port));
        });
        while (!connected_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~DirectReader() {
        stop_ = true;
        thread_.join();
    }
    void wait_for(long n) {
        while (count_.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    void stop_after_next_write() { stop_ = true; }

private:
    std::atomic<long> count_{0};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ChatRelayThroughput(benchmark::State& state) {
    ChatRig rig;
    if (auto opened = rig.open(); !opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    const std::string batch = chat_events(kChatEvents);
    rig.raw(event_bytes_named("message"));   // the subscription is connected once one arrives
    rig.handle->wait_for(1);
    double relay_total = 0, direct_total = 0;
    long expected = rig.handle->count();
    for (auto _ : state) {
        auto began = Clock::now();
        rig.raw(batch);
        expected += kChatEvents;
        rig.handle->wait_for(expected);
        double relay = std::chrono::duration<double>(Clock::now() - began).count();
        state.SetIterationTime(relay);
        relay_total += relay;

        // The same bytes read straight from the sidecar; the relay still reads them too.
        state.PauseTiming();
        DirectReader direct(rig.port);
        state.ResumeTiming();
        began = Clock::now();
        rig.raw(batch);
        expected += kChatEvents;
        direct.wait_for(kChatEvents);
        direct_total += std::chrono::duration<double>(Clock::now() - began).count();
        state.PauseTiming();
        rig.handle->wait_for(expected);
        direct.stop_after_next_write();
        rig.raw(": bye\n\n");
        state.ResumeTiming();
    }
    double n = static_cast<double>(state.iterations()) * kChatEvents;
    state.counters["relay_events_per_s"] = n / relay_total;
    state.counters["direct_events_per_s"] = n / direct_total;
    state.counters["relay_vs_direct"] = direct_total / relay_total;
    rt::block_on(pm::bridges::stop_all_sse_proxies(rig.sse));
}
BENCHMARK(BM_ChatRelayThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ChatRelayAddedLatency(benchmark::State& state) {
    ChatRig rig;
    if (auto opened = rig.open(); !opened) {
        state.SkipWithError(opened.error().c_str());
        return;
    }
    DirectReader direct(rig.port);
    const std::string one = event_bytes_named("message");
    rig.raw(one);
    rig.handle->wait_for(1);
    direct.wait_for(1);
    long sent = 1;
    double relay_total = 0, direct_total = 0;
    for (auto _ : state) {
        auto began = Clock::now();
        rig.raw(one);
        ++sent;
        // Both readers see the same write: take each one's arrival.
        double relay_s = 0, direct_s = 0;
        std::thread watch([&] {
            direct.wait_for(sent);
            direct_s = std::chrono::duration<double>(Clock::now() - began).count();
        });
        rig.handle->wait_for(sent);
        relay_s = std::chrono::duration<double>(Clock::now() - began).count();
        watch.join();
        state.SetIterationTime(relay_s);
        relay_total += relay_s;
        direct_total += direct_s;
    }
    double n = static_cast<double>(state.iterations());
    state.counters["relay_us"] = relay_total / n * 1e6;
    state.counters["direct_us"] = direct_total / n * 1e6;
    state.counters["added_us"] = (relay_total - direct_total) / n * 1e6;
    direct.stop_after_next_write();
    rig.raw(": bye\n\n");
    rt::block_on(pm::bridges::stop_all_sse_proxies(rig.sse));
}
BENCHMARK(BM_ChatRelayAddedLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace

BENCHMARK_MAIN();
