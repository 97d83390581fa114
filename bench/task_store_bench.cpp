// One task change rewrites the whole tasks.jsonl, so its cost grows with the store. These
// benchmarks show it grows linearly (10,000 tasks about ten times 1,000) for a field update and
// for a status change, next to the floor: the same bytes written with one write() and an fsync.
// The rewrites run on the blocking pool, so the figures are wall-clock times.
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "tasks/task_store.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace pm;
using namespace pm::tasks;

Task seed_task(int i) {
    Task t;
    t.id = "task-" + std::to_string(i);
    t.name = "Benchmark task number " + std::to_string(i);
    t.executor = TaskExecutor::agent;
    t.description = "Summarise the open issues of the week and post the digest to the team channel.";
    t.workspace_id = "ws-1";
    t.workspace_path = "/home/user/projects/workspace";
    t.execution_mode = TaskExecutionMode::recurring;
    t.interval_minutes = 60;
    t.session_ids = {"session-a-" + std::to_string(i)};
    t.status = TaskStatus::todo;
    t.tags = {"weekly", "digest"};
    t.created_at = 1'700'000'000'000 + i;
    t.updated_at = t.created_at;
    t.status_history = {{std::nullopt, TaskStatus::todo, t.created_at, TransitionActor::user, std::nullopt,
                         TransitionSource::ui}};
    return t;
}

struct SeededStore {
    pm::test::TempHome home;
    std::shared_ptr<TaskStore> store;

    explicit SeededStore(int count) {
        fs::create_directories(home.data_dir());
        std::ofstream out(home.data_dir() / "tasks.jsonl", std::ios::binary);
        for (int i = 0; i < count; ++i) out << task_to_compact_json(seed_task(i)) << "\n";
        out.close();
        store = TaskStore::open(home.data_dir());
    }
};

Result<StatusChange> change(TaskStore& store, TaskStatus target) {
    std::optional<Result<StatusChange>> out;
    runtime::block_on([](TaskStore* s, TaskStatus t, std::optional<Result<StatusChange>>* o) -> runtime::awaitable<void> {
        TaskUpdateStatusInput input;
        input.task_id = "task-0";
        input.target = t;
        input.actor = TransitionActor::user;
        o->emplace(co_await s->update_status(std::move(input)));
    }(&store, target, &out));
    return std::move(*out);
}

Result<Task> update_tags(TaskStore& store, std::size_t round) {
    std::optional<Result<Task>> out;
    runtime::block_on([](TaskStore* s, std::size_t n, std::optional<Result<Task>>* o) -> runtime::awaitable<void> {
        TaskUpdateInput input;
        input.id = "task-0";
        input.tags = std::vector<std::string>{"weekly", "round-" + std::to_string(n)};
        o->emplace(co_await s->update(std::move(input)));
    }(&store, round, &out));
    return std::move(*out);
}

void BM_UpdateOneTask(benchmark::State& state) {
    runtime::start();
    SeededStore seeded(static_cast<int>(state.range(0)));
    std::size_t round = 0;
    for (auto _ : state) {
        auto result = update_tags(*seeded.store, round++);
        if (!result) state.SkipWithError(result.error().c_str());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UpdateOneTask)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity(benchmark::oN);

void BM_StatusChangeOneTask(benchmark::State& state) {
    runtime::start();
    SeededStore seeded(static_cast<int>(state.range(0)));
    // todo -> running -> stopped -> todo: every step a valid change and one full rewrite.
    const TaskStatus cycle[] = {TaskStatus::running, TaskStatus::stopped, TaskStatus::todo};
    std::size_t step = 0;
    for (auto _ : state) {
        auto result = change(*seeded.store, cycle[step++ % 3]);
        if (!result) state.SkipWithError(result.error().c_str());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StatusChangeOneTask)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity(benchmark::oN);

void BM_ListAll(benchmark::State& state) {
    runtime::start();
    SeededStore seeded(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::size_t count = 0;
        runtime::block_on([](TaskStore* s, std::size_t* n) -> runtime::awaitable<void> {
            TaskListFilter all;
            *n = (co_await s->list(std::move(all))).size();
        }(seeded.store.get(), &count));
        benchmark::DoNotOptimize(count);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity(benchmark::oN);

// The floor: the file's bytes in one write() and an fsync, then the rename.
void BM_OneWriteAndFsync(benchmark::State& state) {
    SeededStore seeded(static_cast<int>(state.range(0)));
    std::ifstream in(seeded.store->path(), std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string bytes = buffer.str();
    const fs::path tmp = seeded.home.data_dir() / "floor.tmp";
    const fs::path target = seeded.home.data_dir() / "floor.jsonl";
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0) {
            state.SkipWithError("write failed");
        }
        ::close(fd);
        ::rename(tmp.c_str(), target.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OneWriteAndFsync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
