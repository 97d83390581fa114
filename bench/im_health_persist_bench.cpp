// A channel's health record with 500 chat sessions saved the way the persist loop saves it
// (router copied under its lock, the whole record serialised, a temporary sibling renamed over
// state.json on the blocking pool), against one plain write of the same bytes from the calling
// thread: the floor of any save.
#include "im/router/health.hpp"
#include "im/router/session_router.hpp"
#include "runtime/runtime.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

namespace im = pm::im;
namespace rt = pm::runtime;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 500;

// Reads the clock at the call, so anything placed between the timed work and this call would be
// counted too.
double seconds_since(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

// Compares a full save of the router's sessions with a bare write of the resulting record,
// alternating the two in each iteration.
void BM_Save500Sessions(benchmark::State& state) {
    pm::test::TempHome home;
    const auto path = home.path() / "agents" / "a" / "channels" / "c" / "state.json";
    im::HealthManager health(path);
    im::SharedSessionRouter router{im::SessionRouter(home.path())};
    for (int i = 0; i < kSessions; ++i) {
        im::PeerSession p;
        // The key must differ per session for the record to hold 500 of them; the number runs from
        // 100000 to 100499. The id's last group starts at 100000000000, which keeps it 12 digits
        // long for every index.
        p.session_key = "agent:a:telegram:private:" + std::to_string(100000 + i);
        p.session_id = "0b0c6c1e-7d1a-4c59-9d6e-" + std::to_string(100000000000LL + i);
        p.source_id = std::to_string(100000 + i);
        p.workspace = home.path() / "workspace";
        p.source_display_name = "Chat " + std::to_string(i);
        p.last_sender_name = "Sender " + std::to_string(i);
        p.message_count = static_cast<std::uint32_t>(i);
        p.last_active = rt::now();
        router.router.insert_peer_session(p);
    }
    // One untimed save first: it puts state.json on disk so that its content can be read below.
    // The lambda captures by reference, which holds only because run_sync finishes the coroutine
    // before this statement ends and the closure is destroyed.
    pm::test::run_sync([&]() -> rt::awaitable<bool> {
        co_await im::persist_router_active_sessions(health, router, "bench");
        co_return true;
    }());
    // Taken once before the loop, so every plain write has the same size.
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        bytes = s.str();
    }
    const auto plain = home.path() / "plain.json";
    double saved = 0, written = 0;
    for (auto _ : state) {
        auto began = Clock::now();
        // The timed part includes handing the coroutine over and waiting for it, not just the file
        // work.
        pm::test::run_sync([&]() -> rt::awaitable<bool> {
            co_await im::persist_router_active_sessions(health, router, "bench");
            co_return true;
        }());
        // Read once into a variable so that the reported time and the running total use the same
        // value.
        const double s = seconds_since(began);
        state.SetIterationTime(s);
        saved += s;
        // Restarts the same clock variable for the plain write, whose time goes into its own total
        // and not into the iteration time.
        began = Clock::now();
        {
            // The inner scope closes the stream before the clock is read; otherwise bytes still in
            // its buffer would escape the measurement.
            std::ofstream out(plain, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        written += seconds_since(began);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["record_bytes"] = static_cast<double>(bytes.size());
    // Seconds per save turned into microseconds: 0.5 s over 1,000 iterations gives 500.
    state.counters["save_us"] = saved / n * 1e6;
    state.counters["plain_write_us"] = written / n * 1e6;
    state.counters["ratio_vs_plain"] = saved / written;
}
// Runs for at least a second of manual time, which counts the saves alone.
BENCHMARK(BM_Save500Sessions)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
