// One IM event stream (20000 deltas of one reply, then its end) served by http_server: read by
// the reply-event consumer feeding its reply router (framing, JSON, slot text, throttled draft
// edits on a bridge adapter that does nothing), against reading the same bytes raw.
#include "im/adapter/event_consumer.hpp"
#include "net/http_server.hpp"
#include "net/loopback_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <stdexcept>

namespace rt = pm::runtime;
namespace net = pm::net;
namespace im = pm::im;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the deltas only; the closing event comes on top.
constexpr int kEvents = 20000;

// A bridge whose operations succeed at once without any I/O, so what is measured is the consumer
// and router rather than a chat platform. It reports that editing is possible, which leaves draft
// edits open to the router.
class NullBridge : public im::BridgeAdapter {
public:
    std::string id = "bench";
    const std::string& bot_id() const override { return id; }
    bool can_edit() const override { return true; }
    // Far below the length of the whole reply: 20000 deltas of 41 characters make 820,000.
    std::size_t text_chunk_limit() const override { return 4000; }
    rt::awaitable<pm::Result<std::string>> verify_connection() override { co_return std::string(); }
    rt::awaitable<void> listen_loop(im::ShutdownReceiver) override { co_return; }
    rt::awaitable<pm::Result<void>> send_message(std::string, std::string) override { co_return pm::Result<void>{}; }
    // Every message gets the same id "m", so a caller that wants to edit its message later has an
    // id to use.
    rt::awaitable<pm::Result<std::optional<std::string>>> send_message_returning_id(std::string, std::string) override {
        co_return std::optional<std::string>("m");
    }
    rt::awaitable<pm::Result<void>> edit_message(std::string, std::string, std::string) override { co_return pm::Result<void>{}; }
    rt::awaitable<pm::Result<void>> delete_message(std::string, std::string) override { co_return pm::Result<void>{}; }
    rt::awaitable<pm::Result<std::optional<std::string>>> send_media(std::string, std::string, std::string, std::string,
                                                                      std::optional<std::string>, std::optional<std::string>) override {
        co_return std::optional<std::string>();
    }
    rt::awaitable<pm::Result<pm::Json>> post_reply_operation(std::string, std::string, pm::Json) override {
        co_return pm::Json::object();
    }
};

// Built on first use and then shared by the server's handler and the length check in raw_seconds.
// Initialisation of a function-local static is thread-safe, so the two may call it from different
// threads.
const std::string& stream_bytes() {
    static const std::string bytes = [] {
        std::string out;
        // Sequence numbers start at 1 and the closing event takes 20001, so they rise without a
        // gap. The blank line after each "data:" line is what ends an event in the SSE format.
        for (int i = 1; i <= kEvents; ++i)
            out += "data: " + pm::Json{{"seq", i}, {"type", "delta"}, {"requestId", "r1"}, {"data", std::string(40, 'x') + " "}}.dump() + "\n\n";
        out += "data: " + pm::Json{{"seq", kEvents + 1}, {"type", "complete"}, {"requestId", "r1"}, {"data", pm::Json::object()}}.dump() + "\n\n";
        return out;
    }();
    return bytes;
}

// Token, router and adapter are created anew for each pass, so no slot or cancellation carries
// over from the previous one.
double consumer_seconds(std::uint16_t port) {
    rt::CancellationToken cancel;
    auto router = im::shared_router(std::make_shared<im::SharedMap<im::PendingApproval>>(),
                                    std::make_shared<im::SharedMap<im::PendingQuestion>>());
    // The slot is registered under the request id that the stream's events carry, and before the
    // consumer starts, so the first delta already finds it.
    router->router.register_slot("r1", "c", "m", false, std::nullopt, std::nullopt, false);
    // The callback holds its own copy of the token the consumer is given, and cancels it once the
    // reply is reported as done.
    auto done = std::make_shared<std::function<void(std::string, im::ReplyOutcome)>>(
        [cancel](std::string, im::ReplyOutcome) { cancel.cancel(); });
    im::AnyAdapter adapter{im::AnyAdapter::Bridge(std::make_shared<NullBridge>())};
    // The clock starts after the setup, but connecting to the server is part of the measured time,
    // as it is in raw_seconds.
    auto began = Clock::now();
    rt::block_on(im::spawn_consumer({"bench-session", "r1", cancel, net::LoopbackClient(), router, adapter, done, port}));
    return std::chrono::duration<double>(Clock::now() - began).count();
}

// Reads the same route but only adds up chunk sizes, with no framing or JSON. This is the baseline
// for the ratio.
double raw_seconds(std::uint16_t port) {
    std::size_t got = 0;
    auto began = Clock::now();
    // `got` and the closure are captured or held by reference, so block_on has to run the
    // coroutine to its end before this statement does.
    rt::block_on([&]() -> rt::awaitable<void> {
        auto r = co_await net::LoopbackClient().stream(port, "GET", "/api/im/events?since=0", {}, {}, nullptr,
                                                       [&](std::string_view chunk) {
                                                           got += chunk.size();
                                                           return true;
                                                       });
        if (!r) throw std::runtime_error(r.error());
    }());
    // Guards the comparison: a stream cut short would look faster than it is.
    if (got != stream_bytes().size()) throw std::runtime_error("raw read lost bytes");
    return std::chrono::duration<double>(Clock::now() - began).count();
}

void BM_ConsumerAndRouter(benchmark::State& state) {
    net::HttpServer server;
    // Sends the prepared bytes to every client from the beginning, whatever `since` asks for, and
    // gives up as soon as a write fails.
    server.stream_route("GET", "/api/im/events", [](net::HttpRequest&, net::ResponseStream& out) -> rt::awaitable<void> {
        if (!co_await out.start_sse()) co_return;
        const auto& bytes = stream_bytes();
        // Slices of 16384 bytes ignore event boundaries, so an event can be split across two
        // writes and the consumer has to join the parts. substr shortens the last slice to what is
        // left.
        for (std::size_t at = 0; at < bytes.size(); at += 16384)
            if (!co_await out.write(bytes.substr(at, 16384))) co_return;
        (void)co_await out.finish();
    });
    auto port = server.start();
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    double consumer_total = 0, raw_total = 0;
    for (auto _ : state) {
        const double c = consumer_seconds(*port);
        // Only the consumer's time counts as the iteration; the raw read that follows is kept for
        // the counters.
        state.SetIterationTime(c);
        consumer_total += c;
        raw_total += raw_seconds(*port);
    }
    // Events over all iterations: 10 iterations make 200,000.
    const double n = static_cast<double>(state.iterations()) * kEvents;
    state.counters["events_per_s"] = n / consumer_total;
    state.counters["raw_events_per_s"] = n / raw_total;
    // A ratio of speeds, so raw time is on top: 50 ms raw against 200 ms in the consumer gives
    // 0.25, and higher is better.
    state.counters["ratio_vs_raw"] = raw_total / consumer_total;
    // Stopped after the loop, since both readers use the same running server in every iteration.
    server.stop_blocking();
}
BENCHMARK(BM_ConsumerAndRouter)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
