// One committed goal change (the manager's whole-map copy, serialise and atomic write under the
// lock directory) against its floor: serialising and atomically writing the same map. Measured
// at 10 and 1,000 goals; prints the ratio, which should stay at or below 1.5.
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "session_goal/manager.hpp"
#include "session_goal/store.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>

namespace {

using namespace pm::session_goal;
using Clock = std::chrono::steady_clock;

// The map is keyed by session id, while each goal also has its own id. The modulo fields vary the
// entries: i % 3 is zero for every third goal, so n = 10 gives four active goals (0, 3, 6 and 9)
// and six paused ones.
GoalMap bench_goals(int n) {
    GoalMap goals;
    auto now = pm::runtime::wall_now();
    for (int i = 0; i < n; ++i) {
        SessionGoal g;
        g.id = "goal_" + std::to_string(100000 + i);
        g.session_id = "session-" + std::to_string(i);
        g.workspace_path = "/Users/someone/projects/workspace-" + std::to_string(i % 7);
        g.objective = "Keep the release notes of module " + std::to_string(i) + " up to date with every merged change";
        g.status = i % 3 ? GoalStatus::paused : GoalStatus::active;
        g.created_at = now;
        g.updated_at = now;
        g.turn_count = static_cast<std::uint32_t>(i % 11);
        g.end_conditions.max_executions = 50;
        goals.emplace(g.session_id, g);
    }
    return goals;
}

// Runs a coroutine from plain code and hands back its result. The task and the output pointer are
// passed as parameters, not captured, so they live in the coroutine frame and do not depend on the
// lifetime of the lambda object.
template <class T>
T bench_run(pm::runtime::awaitable<T> task) {
    // Empty until the task finishes, so T needs no default constructor. The final dereference
    // relies on block_on returning only after the wrapper has filled it.
    std::optional<T> out;
    pm::runtime::block_on([](pm::runtime::awaitable<T> t, std::optional<T>* o) -> pm::runtime::awaitable<void> {
        o->emplace(co_await std::move(t));
    }(std::move(task), &out));
    return std::move(*out);
}

void BM_GoalCommit(benchmark::State& state) {
    pm::test::TempHome home;
    const int n = static_cast<int>(state.range(0));
    auto goals = bench_goals(n);
    const auto floor_path = home.path() / "floor" / std::string(kStoreFileName);
    std::filesystem::create_directories(floor_path.parent_path());
    (void)persist_blocking(store_path_in(home.data_dir()), goals);
    // Created on the data directory that already holds the persisted goals, and outside the loop,
    // so its setup is not timed.
    auto manager = SessionGoalManager::create(home.data_dir(), {});
    // This is the goal's id, not the map key, which is the session id.
    const std::string target = goals.begin()->second.id;
    std::uint64_t step = 0;
    double commit_s = 0, floor_s = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        auto committed = bench_run(manager->commit(target, [&](SessionGoal& g) -> GoalResult<void> {
            // The counter rises with each run of the change, so each one writes a new value into
            // the goal.
            g.total_tokens = ++step;
            return {};
        }));
        auto b = Clock::now();
        if (!committed) state.SkipWithError(committed.error().display().c_str());
        // The local map is not touched by the commits, so the floor serialises the same goals in
        // each iteration.
        auto bytes = serialize(goals);
        (void)write_atomic(floor_path, *bytes);
        auto c = Clock::now();
        // The benchmark's own time covers both halves of an iteration, so the split is summed by
        // hand from the three clock readings.
        commit_s += std::chrono::duration<double>(b - a).count();
        floor_s += std::chrono::duration<double>(c - b).count();
    }
    // Total seconds become microseconds per iteration: 0.002 s over 10 iterations gives 200.
    state.counters["commit_us"] = commit_s * 1e6 / static_cast<double>(state.iterations());
    state.counters["floor_us"] = floor_s * 1e6 / static_cast<double>(state.iterations());
    state.counters["ratio"] = floor_s > 0 ? commit_s / floor_s : 0;
    std::printf("goals=%d commit/floor ratio %.2f (limit 1.5)\n", n, floor_s > 0 ? commit_s / floor_s : 0);
}
BENCHMARK(BM_GoalCommit)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
