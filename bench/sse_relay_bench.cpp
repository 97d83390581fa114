// One server-sent-event stream from http_server through loopback_client streaming to a reader
// that parses it, against a plain loopback socket copy of the same bytes in the same writes.
#include "net/http_server.hpp"
#include "net/loopback_client.hpp"
#include "net/raw_socket.hpp"
#include "net/sse_parser.hpp"
#include "runtime/runtime.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>

namespace rt = pm::runtime;
namespace net = pm::net;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 20000;

const std::string& event_bytes() {
    static const std::string e = net::format_sse_event("delta", std::string(96, 'x'), "");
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
        co_await out.start_sse();
        for (int i = 0; i < kEvents; ++i) {
            if (!co_await out.write(event_bytes())) co_return;
        }
        co_await out.finish();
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

} // namespace

BENCHMARK_MAIN();
