// The cost of handing out an execution bearer that is not due for refresh (one look at the store
// file, parsed only when it changed, and its checks: no lock, no refresh, no projection) against
// a bare read of the same credential file. Both run from a coroutine on the runtime, the read through the same blocking pool the
// store read uses; a plain read on the calling thread is measured too. Prints the ratios.
#include "grok_auth/bearer.hpp"
#include "grok_auth/manager.hpp"
#include "grok_auth/store.hpp"

#include "core/utils/file_io.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using namespace pm::grok_auth;
using Clock = std::chrono::steady_clock;

GrokCredentialStore bench_store() {
    GrokCredentialStore s;
    s.next_credential_version = 4;
    GrokGrant g;
    g.lineage = "bench-lineage";
    g.access_token = std::string(900, 'a');  // about the size of a real access token
    g.refresh_token = std::string(120, 'r');
    g.id_token = std::string(1200, 'i');
    g.token_type = "Bearer";
    g.issued_at = grok_unix_now();
    g.expires_in = 86400;
    g.expires_at = g.issued_at + 86400;
    g.credential_version = 3;
    g.last_refresh_at = "2026-01-01T00:00:00.000Z";
    g.endpoints = {"https://auth.x.ai/oauth2/auth", "https://auth.x.ai/oauth2/token"};
    s.grant = g;
    GrokAccountSummary account;
    account.email = "bench@example.test";
    s.account = account;
    s.verified_at = "2026-01-01T00:00:00.000Z";
    s.verification_state = "valid";
    return s;
}

void BM_NotDueExecutionBearer(benchmark::State& state) {
    pm::test::TempHome home;
    const auto path = auth_store_path(home.data_dir());
    if (!write_store_atomic(path, bench_store())) {
        state.SkipWithError("could not write the store");
        return;
    }
    auto manager = std::make_shared<GrokAuthManager>(home.data_dir(), nullptr);
    double bearer_s = 0, read_s = 0, plain_s = 0;
    bool bearer_first = true;
    for (auto _ : state) {
        Clock::duration bearer{}, read{};
        // Alternated, so neither side always meets the blocking pool's thread just woken.
        pm::runtime::block_on([&]() -> pm::runtime::awaitable<void> {
            for (int side = 0; side < 2; ++side) {
                auto a = Clock::now();
                if ((side == 0) == bearer_first) {
                    auto token = co_await resolve_bearer(*manager, std::nullopt, false, std::nullopt);
                    if (!token) state.SkipWithError("bearer failed");
                    benchmark::DoNotOptimize(token);
                    bearer = Clock::now() - a;
                } else {
                    auto bytes =
                        co_await pm::runtime::blocking([&path] { return pm::core::utils::read_whole_file(path); });
                    if (!bytes) state.SkipWithError("read failed");
                    benchmark::DoNotOptimize(bytes);
                    read = Clock::now() - a;
                }
            }
        }());
        bearer_first = !bearer_first;
        auto d = Clock::now();
        auto plain = pm::core::utils::read_whole_file(path);
        auto e = Clock::now();
        benchmark::DoNotOptimize(plain);
        bearer_s += std::chrono::duration<double>(bearer).count();
        read_s += std::chrono::duration<double>(read).count();
        plain_s += std::chrono::duration<double>(e - d).count();
        state.SetIterationTime(std::chrono::duration<double>(bearer).count());
    }
    state.counters["ratio_vs_read_on_blocking_pool"] = bearer_s / read_s;
    state.counters["ratio_vs_plain_read"] = bearer_s / plain_s;
    state.counters["read_on_blocking_pool_us"] = read_s / double(state.iterations()) * 1e6;
    state.counters["plain_read_us"] = plain_s / double(state.iterations()) * 1e6;
}
BENCHMARK(BM_NotDueExecutionBearer)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// What a changed store file costs on top of its read: the strict parse and its checks.
void BM_StoreParse(benchmark::State& state) {
    const std::string text = grok_store_text(bench_store());
    for (auto _ : state) {
        auto store = parse_grok_store(text);
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_StoreParse)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
