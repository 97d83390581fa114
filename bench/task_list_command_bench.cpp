// cmd_task_list over 10,000 tasks while 100 of them have an execution in flight, against the
// store's list alone, which is its floor: the command adds one copy of the scheduler's
// executions and one JSON record per task. The "ratio" counter is the command's time over the
// list's, measured in the same iterations.
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/command_call.hpp"
#include "support/temp_home.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_scheduler.hpp"
#include "tasks/task_store.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace pm;
using namespace pm::tasks;

constexpr int kTasks = 10'000;
constexpr int kExecutions = 100;

Task seed_task(int i) {
    Task t;
    t.id = "task-" + std::to_string(i);
    t.name = "Benchmark task number " + std::to_string(i);
    t.description = "Summarise the open issues of the week and post the digest to the team channel.";
    t.workspace_id = "ws-1";
    t.workspace_path = "/home/user/projects/workspace";
    t.execution_mode = TaskExecutionMode::recurring;
    t.interval_minutes = 60;
    t.session_ids = {"session-a-" + std::to_string(i)};
    t.status = i < kExecutions ? TaskStatus::running : TaskStatus::todo;
    t.tags = {"weekly", "digest"};
    t.created_at = 1'700'000'000'000 + i;
    t.updated_at = t.created_at;
    t.status_history = {{std::nullopt, TaskStatus::todo, t.created_at, TransitionActor::user, std::nullopt,
                         TransitionSource::ui}};
    return t;
}

struct Fixture {
    pm::test::TempHome home;
    std::shared_ptr<TaskSchedulerController> scheduler = std::make_shared<TaskSchedulerController>();
    std::shared_ptr<TaskStore> store;
    ipc::Registry registry;

    Fixture() {
        runtime::start();
        fs::create_directories(home.data_dir());
        std::ofstream out(home.data_dir() / "tasks.jsonl", std::ios::binary);
        for (int i = 0; i < kTasks; ++i) out << task_to_compact_json(seed_task(i)) << "\n";
        out.close();
        TaskNeighbours n;
        n.scheduler = scheduler;
        store = TaskStore::open(home.data_dir(), std::move(n));
        scheduler->bind(store, nullptr);
        runtime::block_on([](SharedSchedulerCore core) -> runtime::awaitable<void> {
            auto write = co_await core->executions_lock.write();
            for (int i = 0; i < kExecutions; ++i) {
                ActiveTaskExecution entry;
                entry.execution_id = "execution-" + std::to_string(i);
                entry.session_id = "session-a-" + std::to_string(i);
                core->executions.emplace("task-" + std::to_string(i), std::move(entry));
            }
        }(scheduler->core()));
        register_task_commands(registry, {store, nullptr, scheduler, nullptr, nullptr});
    }
};

void BM_TaskListCommandAgainstStoreList(benchmark::State& state) {
    static Fixture fixture;
    using Clock = std::chrono::steady_clock;
    Clock::duration list_time{}, command_time{};
    std::size_t listed = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        std::vector<TaskRef> tasks;
        runtime::block_on([](TaskStore* s, std::vector<TaskRef>* out) -> runtime::awaitable<void> {
            *out = co_await s->list(TaskListFilter{});
        }(fixture.store.get(), &tasks));
        auto b = Clock::now();
        auto reply = pm::test::call_command(fixture.registry, "cmd_task_list", nlohmann::json::object());
        auto c = Clock::now();
        listed = reply.value ? reply.value->size() : 0;
        benchmark::DoNotOptimize(tasks);
        list_time += b - a;
        command_time += c - b;
    }
    if (listed != static_cast<std::size_t>(kTasks)) state.SkipWithError("cmd_task_list did not list every task");
    double ratio = std::chrono::duration<double>(command_time).count() / std::chrono::duration<double>(list_time).count();
    state.counters["list_ms"] =
        std::chrono::duration<double, std::milli>(list_time).count() / static_cast<double>(state.iterations());
    state.counters["command_ms"] =
        std::chrono::duration<double, std::milli>(command_time).count() / static_cast<double>(state.iterations());
    state.counters["ratio"] = ratio;
    std::printf("cmd_task_list / TaskStore::list over %d tasks with %d executions: %.1f\n", kTasks, kExecutions, ratio);
}
BENCHMARK(BM_TaskListCommandAgainstStoreList)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
